// MESH_THIN(vertices, connectivity, count, outVertices, outConnectivity
//           [, AUXDATA_IN=, AUXDATA_OUT=, AUXDATA_WEIGHTS=, BLOCKSIZE=, /NEW_VERTS,
//              /PRESERVE_EDGES, /SMOOTH])
// Thins a polygon mesh to about `count` triangles by edge collapses and returns the number of
// triangles left (-1 when working memory is not available). The host work lives here: reading and
// checking the arguments, then the outputs; the thinning itself runs on plain arrays (mesh_core.h).
//
// Resource order: every check and every host conversion comes first. The working structures are
// then taken from the process heap, and the final numbering is written into a host temporary made
// before them, so that the structures are gone again before the output arrays are made (a host
// allocation may abort, and nothing of ours may be held across it).
#include <cstring>

#include "frame/messages.h"
#include "frame/worker_pool.h"
#include "mesh/mesh_core.h"
#include "mesh/mesh_table.h"

namespace kalders {

namespace {

// Keyword slots (module-wide; the host sets them on each call).
IDL_VPTR gAuxIn;       // AUXDATA_IN: input variable
IDL_VPTR gAuxOut;      // AUXDATA_OUT: named output variable
IDL_VPTR gAuxWeights;  // AUXDATA_WEIGHTS: input variable
IDL_LONG gBlockSize;   // BLOCKSIZE
IDL_LONG gNewVerts;    // NEW_VERTS
IDL_LONG gPreserve;    // PRESERVE_EDGES
IDL_LONG gSmooth;      // SMOOTH

constexpr int kVarIn = IDL_KW_VIN | IDL_KW_ZERO;
constexpr int kVarOut = IDL_KW_OUT | IDL_KW_ZERO;

// Alphabetical, after the fast-scan marker.
IDL_KW_PAR kKeywords[] = {
    {const_cast<char *>(""), 0, 0, 0, nullptr, nullptr},
    {const_cast<char *>("AUXDATA_IN"), 0, 1, kVarIn, nullptr, reinterpret_cast<char *>(&gAuxIn)},
    {const_cast<char *>("AUXDATA_OUT"), 0, 1, kVarOut, nullptr, reinterpret_cast<char *>(&gAuxOut)},
    {const_cast<char *>("AUXDATA_WEIGHTS"), 0, 1, kVarIn, nullptr,
     reinterpret_cast<char *>(&gAuxWeights)},
    {const_cast<char *>("BLOCKSIZE"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gBlockSize)},
    {const_cast<char *>("NEW_VERTS"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gNewVerts)},
    {const_cast<char *>("PRESERVE_EDGES"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gPreserve)},
    {const_cast<char *>("SMOOTH"), IDL_TYP_LONG, 1, IDL_KW_ZERO, nullptr,
     reinterpret_cast<char *>(&gSmooth)},
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

char kAuxOutWithoutIn[] = "AUXDATA_OUT requires AUXDATA_IN";
char kAuxWithoutVertices[] = "AUXDATA_IN requires at least one vertex";

int askInterrupt(void *) { return HostApi::Interrupted(0); }

// Every abort the routine raises itself or can foresee releases the keyword processing first, so
// that no way out leaves it open: the failing condition is tested here, the processing released,
// and then the host's own check or conversion raises its usual error.
[[noreturn]] void failCheck(void (*check)(HostApi::Var, int), HostApi::Var v) {
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  check(v, IDL_MSG_LONGJMP);
  __builtin_unreachable();
}
template <typename... Args>
[[noreturn]] void fail(MessageCode code, Args... args) {
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  Message(code, IDL_MSG_LONGJMP, args...);
  __builtin_unreachable();
}

// Whether converting v to another type stops the call (no value, a structure, a file variable,
// a pointer or an object reference).
bool conversionFails(HostApi::Var v) {
  const int type = HostApi::TypeOf(v);
  return HostApi::IsUndefined(v) || HostApi::IsStruct(v) || HostApi::IsFile(v) ||
         type == IDL_TYP_PTR || type == IDL_TYP_OBJREF;
}

// v converted to floats (longs); when the conversion would abort, the keyword processing is
// released before the host raises it.
IDL_VPTR toFloat(IDL_VPTR *v) {
  if (HostApi::TypeOf(*v) != IDL_TYP_FLOAT && conversionFails(*v))
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::ConvertFloat(1, v);
}
IDL_VPTR toLong(IDL_VPTR *v) {
  if (HostApi::TypeOf(*v) != IDL_TYP_LONG && conversionFails(*v))
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::ConvertLong(1, v);
}

// A scalar read as a long; the cases the host refuses (no value, a structure, an array, a file
// variable) release the keyword processing before the host raises them.
IDL_LONG scalarLong(IDL_VPTR v) {
  if (HostApi::IsUndefined(v) || HostApi::IsStruct(v) || HostApi::IsArray(v) || HostApi::IsFile(v))
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::ToLong(v);
}

// Frees a conversion result unless it is the caller's own variable.
void freeIfCopy(IDL_VPTR converted, IDL_VPTR original) {
  if (converted && converted != original) HostApi::FreeTemp(converted);
}

}  // namespace

IDL_VPTR MESH_THIN(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR args[5];
  HostApi::KeywordCleanup(IDL_KW_MARK);
  HostApi::GetKeywords(argc, argv, argk, kKeywords, args, 1);

  // Outputs must be named, inputs arrays.
  IDL_VPTR outVertices = args[3], outConnectivity = args[4];
  if (!HostApi::IsNamed(outVertices)) failCheck(HostApi::RequireNamed, outVertices);
  if (!HostApi::IsNamed(outConnectivity)) failCheck(HostApi::RequireNamed, outConnectivity);
  if (!HostApi::IsArray(args[0])) failCheck(HostApi::RequireArray, args[0]);
  if (!HostApi::IsArray(args[1])) failCheck(HostApi::RequireArray, args[1]);
  const int mode = gSmooth ? mesh::kCurvatureMean : mesh::kCurvatureMaxMin;
  const bool moveToMidpoint = gNewVerts != 0;
  const bool preserveEdges = gPreserve != 0;

  // Vertices as floats; midpoint collapses move vertices, never in the caller's own array.
  IDL_VPTR floatVertices = toFloat(&args[0]);
  const IDL_MEMINT vertexCount = HostApi::ArrayOf(floatVertices)->n_elts / 3;
  IDL_VPTR workVertices = floatVertices;
  auto *vertices = reinterpret_cast<float *>(HostApi::ArrayOf(floatVertices)->data);
  if (moveToMidpoint && floatVertices == args[0] && vertexCount > 0) {
    IDL_MEMINT dims[2] = {3, vertexCount};
    auto *copy = reinterpret_cast<float *>(
        HostApi::MakeArray(IDL_TYP_FLOAT, 2, dims, IDL_ARR_INI_NOP, &workVertices));
    memcpy(copy, vertices, static_cast<size_t>(vertexCount) * 3 * sizeof(float));
    vertices = copy;
  }

  // Mesh size.
  const float diag = mesh::boundingDiagonal(vertices, vertexCount);

  // Connectivity and the requested count.
  IDL_VPTR longConnectivity = toLong(&args[1]);
  const IDL_LONG requested = scalarLong(args[2]);

  // Auxiliary data: bytes stay bytes, anything else becomes floats; one record per vertex.
  IDL_VPTR aux = nullptr;
  IDL_MEMINT auxLength = 0;
  if (!gAuxIn && gAuxOut) fail(M_KALDERS_ERROR, kAuxOutWithoutIn);
  if (gAuxIn) {
    if (!HostApi::IsArray(gAuxIn)) failCheck(HostApi::RequireArray, gAuxIn);
    aux = HostApi::TypeOf(gAuxIn) == IDL_TYP_BYTE ? gAuxIn : toFloat(&gAuxIn);
    if (vertexCount < 1) fail(M_KALDERS_ERROR, kAuxWithoutVertices);
    const IDL_ARRAY *auxArray = HostApi::ArrayOf(aux);
    auxLength = auxArray->n_elts / vertexCount;
    if (auxArray->dim[auxArray->n_dim - 1] != vertexCount) fail(M_KALDERS_BADAUX);
  }

  // Weights, one per auxiliary component (extra ones are ignored).
  IDL_VPTR weights = nullptr;
  if (gAuxWeights) {
    if (!HostApi::IsArray(gAuxWeights)) failCheck(HostApi::RequireArray, gAuxWeights);
    weights = toFloat(&gAuxWeights);
    if (HostApi::ArrayOf(weights)->n_elts < auxLength) fail(M_KALDERS_BADWEIGHTS);
  }

  // Sizes. The working structures count in 32 bits; a mesh beyond that is more than the working
  // memory can hold, and is answered like any other shortage.
  const auto *list = reinterpret_cast<const int32_t *>(HostApi::ArrayOf(longConnectivity)->data);
  const IDL_MEMINT listLength = HostApi::ArrayOf(longConnectivity)->n_elts;
  const int64_t capacity = mesh::countTriangleSlots(list, listLength);
  const bool fits = vertexCount <= INT32_MAX && capacity <= INT32_MAX && auxLength <= INT32_MAX;
  const int64_t blockSize = gBlockSize >= 1 ? gBlockSize : 1 + capacity / 10;

  // The final numbering: the new index of each vertex, then three corners per triangle slot.
  IDL_VPTR store = nullptr;
  int32_t *numbering = nullptr, *corners = nullptr;
  if (fits) {
    const IDL_MEMINT storeLength = vertexCount + 3 * capacity;
    numbering = reinterpret_cast<int32_t *>(HostApi::MakeVector(
        IDL_TYP_LONG, storeLength > 0 ? storeLength : 1, IDL_ARR_INI_NOP, &store));
    corners = numbering + vertexCount;
  }

  mesh::MeshInput input{};
  input.vertices = vertices;
  input.vertexCount = static_cast<int32_t>(vertexCount);
  input.list = list;
  input.listLength = listLength;
  input.capacity = static_cast<int32_t>(capacity);
  input.auxType = aux ? HostApi::TypeOf(aux) : 0;
  input.auxLength = static_cast<int32_t>(auxLength);
  input.auxData = aux ? HostApi::ArrayOf(aux)->data : nullptr;
  input.auxWeights =
      weights ? reinterpret_cast<const float *>(HostApi::ArrayOf(weights)->data) : nullptr;
  input.preserveEdges = preserveEdges;
  input.threads = workers::ThreadsFromEnvironment();

  // The working structures (held from here until destroyMeshWork; no host call that can
  // abort in between).
  mesh::MeshWork *work = fits ? mesh::createMeshWork(input, numbering) : nullptr;
  freeIfCopy(longConnectivity, args[1]);
  if (!work) {
    if (store) HostApi::FreeTemp(store);
    freeIfCopy(weights, gAuxWeights);
    freeIfCopy(aux, gAuxIn);
    freeIfCopy(workVertices, floatVertices);
    freeIfCopy(floatVertices, args[0]);
    HostApi::KeywordCleanup(IDL_KW_CLEAN);
    return HostApi::MakeLong(-1);
  }

  // Passes.
  mesh::ThinSettings settings{};
  settings.blockSize = blockSize;
  settings.moveToMidpoint = moveToMidpoint;
  settings.preserveEdges = preserveEdges;
  settings.mode = mode;
  settings.diag = diag;
  settings.threads = input.threads;
  settings.interrupted = askInterrupt;
  mesh::thinMesh(work, requested, settings);
  int32_t kept = 0;
  const int32_t triangles = mesh::finishMesh(work, corners, &kept);
  mesh::destroyMeshWork(work);

  // Outputs, each filled before it is moved into the caller's variable, since an output
  // may be the same variable as an input still being read. No triangles left means empty outputs,
  // which the host cannot make: the result is then 0 and the outputs stay as they were.
  IDL_VPTR newVertices = nullptr, newAux = nullptr, newConnectivity = nullptr;
  if (triangles > 0) {
    IDL_MEMINT dims[IDL_MAX_ARRAY_DIM] = {3, kept};
    auto *outXyz = reinterpret_cast<float *>(
        HostApi::MakeArray(IDL_TYP_FLOAT, 2, dims, IDL_ARR_INI_NOP, &newVertices));
    for (IDL_MEMINT v = 0; v < vertexCount; ++v)
      if (numbering[v] >= 0)
        memcpy(outXyz + 3 * static_cast<int64_t>(numbering[v]), vertices + 3 * v,
               3 * sizeof(float));

    if (gAuxOut) {
      const IDL_ARRAY *auxArray = HostApi::ArrayOf(aux);
      const int nDim = auxArray->n_dim;
      for (int d = 0; d < nDim; ++d) dims[d] = auxArray->dim[d];
      dims[nDim - 1] = kept;
      const int auxType = HostApi::TypeOf(aux);
      const size_t record = static_cast<size_t>(HostApi::TypeSize(auxType) * auxLength);
      char *outAux = HostApi::MakeArray(auxType, nDim, dims, IDL_ARR_INI_NOP, &newAux);
      const char *inAux = reinterpret_cast<const char *>(auxArray->data);
      for (IDL_MEMINT v = 0; v < vertexCount; ++v)
        if (numbering[v] >= 0)
          memcpy(outAux + record * static_cast<size_t>(numbering[v]),
                 inAux + record * static_cast<size_t>(v), record);
    }

    auto *outList = reinterpret_cast<IDL_LONG *>(HostApi::MakeVector(
        IDL_TYP_LONG, 4 * static_cast<IDL_MEMINT>(triangles), IDL_ARR_INI_NOP, &newConnectivity));
    for (int64_t t = 0; t < triangles; ++t) {
      outList[4 * t] = 3;
      outList[4 * t + 1] = corners[3 * t];
      outList[4 * t + 2] = corners[3 * t + 1];
      outList[4 * t + 3] = corners[3 * t + 2];
    }
  }

  // Release, then hand the outputs over in argument order.
  HostApi::FreeTemp(store);
  freeIfCopy(weights, gAuxWeights);
  freeIfCopy(aux, gAuxIn);
  freeIfCopy(workVertices, floatVertices);
  freeIfCopy(floatVertices, args[0]);
  if (newVertices) HostApi::CopyVar(newVertices, outVertices);
  if (newAux) HostApi::CopyVar(newAux, gAuxOut);
  if (newConnectivity) HostApi::CopyVar(newConnectivity, outConnectivity);
  HostApi::KeywordCleanup(IDL_KW_CLEAN);
  return HostApi::MakeLong(triangles);
}

}  // namespace kalders

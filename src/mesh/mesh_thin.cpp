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
#include <cstddef>
#include <cstring>

#include "frame/host_interrupt.h"
#include "frame/keyword_table.h"
#include "frame/worker_pool.h"
#include "mesh/mesh_core.h"
#include "mesh/mesh_table.h"

namespace kalders::mesh {

namespace {

// The keywords, read into the call's own record. AUXDATA_IN and AUXDATA_WEIGHTS are the variables
// given (an expression's value among them, which the processing holds): the processing therefore
// stays open until the outputs are built, and every foreseeable abort leaves through the helpers
// of keyword_exit.h.
struct Keywords {
  int release;
  HostApi::Var auxIn;       // AUXDATA_IN: input variable
  HostApi::Var auxOut;      // AUXDATA_OUT: named output variable
  HostApi::Var auxWeights;  // AUXDATA_WEIGHTS: input variable
  IDL_LONG blockSize;       // BLOCKSIZE
  IDL_LONG newVerts;        // NEW_VERTS
  IDL_LONG preserve;        // PRESERVE_EDGES
  IDL_LONG smooth;          // SMOOTH
};

constexpr KeywordTable<Keywords, 7> kKeywords{{
    KeywordInput("AUXDATA_IN", offsetof(Keywords, auxIn)),
    KeywordOutput("AUXDATA_OUT", offsetof(Keywords, auxOut)),
    KeywordInput("AUXDATA_WEIGHTS", offsetof(Keywords, auxWeights)),
    KeywordValue("BLOCKSIZE", IDL_TYP_LONG, offsetof(Keywords, blockSize)),
    KeywordValue("NEW_VERTS", IDL_TYP_LONG, offsetof(Keywords, newVerts)),
    KeywordValue("PRESERVE_EDGES", IDL_TYP_LONG, offsetof(Keywords, preserve)),
    KeywordValue("SMOOTH", IDL_TYP_LONG, offsetof(Keywords, smooth)),
}};

const char kAuxOutWithoutIn[] = "AUXDATA_OUT requires AUXDATA_IN";
const char kAuxWithoutVertices[] = "AUXDATA_IN requires at least one vertex";

// Whether converting v to another type stops the call (no value, a structure, a file variable,
// a pointer or an object reference).
bool ConversionFails(HostApi::Var v) {
  const int type = HostApi::TypeOf(v);
  return HostApi::IsUndefined(v) || HostApi::IsStruct(v) || HostApi::IsFile(v) ||
         type == IDL_TYP_PTR || type == IDL_TYP_OBJREF;
}

// v converted to floats (longs); when the conversion would abort, the keyword processing is
// released before the host raises it.
IDL_VPTR ToFloat(IDL_VPTR *v) {
  if (HostApi::TypeOf(*v) != IDL_TYP_FLOAT && ConversionFails(*v)) ReleaseKeywords();
  return HostApi::ConvertFloat(1, v);
}
IDL_VPTR ToLong(IDL_VPTR *v) {
  if (HostApi::TypeOf(*v) != IDL_TYP_LONG && ConversionFails(*v)) ReleaseKeywords();
  return HostApi::ConvertLong(1, v);
}

// A scalar read as a long; the cases the host refuses (no value, a structure, an array, a file
// variable) release the keyword processing before the host raises them.
IDL_LONG ScalarLong(IDL_VPTR v) {
  if (HostApi::IsUndefined(v) || HostApi::IsStruct(v) || HostApi::IsArray(v) || HostApi::IsFile(v))
    ReleaseKeywords();
  return HostApi::ToLong(v);
}

// Frees a conversion result unless it is the caller's own variable.
void FreeIfCopy(IDL_VPTR converted, IDL_VPTR original) {
  if (converted && converted != original) HostApi::FreeTemp(converted);
}

}  // namespace

IDL_VPTR MESH_THIN(int argc, IDL_VPTR *argv, char *argk) {
  IDL_VPTR args[5];
  Keywords kw;
  kKeywords.Read(argc, argv, argk, args, &kw);

  // Outputs must be named, inputs arrays.
  IDL_VPTR outVertices = args[3], outConnectivity = args[4];
  if (!HostApi::IsNamed(outVertices)) ReleaseAndCheck(HostApi::RequireNamed, outVertices);
  if (!HostApi::IsNamed(outConnectivity)) ReleaseAndCheck(HostApi::RequireNamed, outConnectivity);
  if (!HostApi::IsArray(args[0])) ReleaseAndCheck(HostApi::RequireArray, args[0]);
  if (!HostApi::IsArray(args[1])) ReleaseAndCheck(HostApi::RequireArray, args[1]);
  const int mode = kw.smooth ? kCurvatureMean : kCurvatureMaxMin;
  const bool moveToMidpoint = kw.newVerts != 0;
  const bool preserveEdges = kw.preserve != 0;

  // Vertices as floats; midpoint collapses move vertices, never in the caller's own array.
  IDL_VPTR floatVertices = ToFloat(&args[0]);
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
  const float diag = BoundingDiagonal(vertices, vertexCount);

  // Connectivity and the requested count.
  IDL_VPTR longConnectivity = ToLong(&args[1]);
  const IDL_LONG requested = ScalarLong(args[2]);

  // Auxiliary data: bytes stay bytes, anything else becomes floats; one record per vertex.
  IDL_VPTR aux = nullptr;
  IDL_MEMINT auxLength = 0;
  if (!kw.auxIn && kw.auxOut) ReleaseAndFail(M_KALDERS_ERROR, kAuxOutWithoutIn);
  if (kw.auxIn) {
    if (!HostApi::IsArray(kw.auxIn)) ReleaseAndCheck(HostApi::RequireArray, kw.auxIn);
    aux = HostApi::TypeOf(kw.auxIn) == IDL_TYP_BYTE ? kw.auxIn : ToFloat(&kw.auxIn);
    if (vertexCount < 1) ReleaseAndFail(M_KALDERS_ERROR, kAuxWithoutVertices);
    const IDL_ARRAY *auxArray = HostApi::ArrayOf(aux);
    auxLength = auxArray->n_elts / vertexCount;
    if (auxArray->dim[auxArray->n_dim - 1] != vertexCount) ReleaseAndFail(M_KALDERS_BADAUX);
  }

  // Weights, one per auxiliary component (extra ones are ignored).
  IDL_VPTR weights = nullptr;
  if (kw.auxWeights) {
    if (!HostApi::IsArray(kw.auxWeights)) ReleaseAndCheck(HostApi::RequireArray, kw.auxWeights);
    weights = ToFloat(&kw.auxWeights);
    if (HostApi::ArrayOf(weights)->n_elts < auxLength) ReleaseAndFail(M_KALDERS_BADWEIGHTS);
  }

  // Sizes. The working structures count in 32 bits; a mesh beyond that is more than the working
  // memory can hold, and is answered like any other shortage.
  const auto *list = reinterpret_cast<const int32_t *>(HostApi::ArrayOf(longConnectivity)->data);
  const IDL_MEMINT listLength = HostApi::ArrayOf(longConnectivity)->n_elts;
  const int64_t capacity = CountTriangleSlots(list, listLength);
  const bool fits = vertexCount <= INT32_MAX && capacity <= INT32_MAX && auxLength <= INT32_MAX;
  const int64_t blockSize = kw.blockSize >= 1 ? kw.blockSize : 1 + capacity / 10;

  // The final numbering: the new index of each vertex, then three corners per triangle slot.
  IDL_VPTR store = nullptr;
  int32_t *numbering = nullptr, *corners = nullptr;
  if (fits) {
    const IDL_MEMINT storeLength = vertexCount + 3 * capacity;
    numbering = reinterpret_cast<int32_t *>(HostApi::MakeVector(
        IDL_TYP_LONG, storeLength > 0 ? storeLength : 1, IDL_ARR_INI_NOP, &store));
    corners = numbering + vertexCount;
  }

  MeshInput input{};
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

  // The working structures (held from here until DestroyMeshWork; no host call that can
  // abort in between).
  MeshWork *work = fits ? CreateMeshWork(input, numbering) : nullptr;
  FreeIfCopy(longConnectivity, args[1]);
  if (!work) {
    if (store) HostApi::FreeTemp(store);
    FreeIfCopy(weights, kw.auxWeights);
    FreeIfCopy(aux, kw.auxIn);
    FreeIfCopy(workVertices, floatVertices);
    FreeIfCopy(floatVertices, args[0]);
    ReleaseKeywords();
    return HostApi::MakeLong(kNoWorkingMemory);
  }

  // Passes.
  ThinSettings settings{};
  settings.blockSize = blockSize;
  settings.moveToMidpoint = moveToMidpoint;
  settings.preserveEdges = preserveEdges;
  settings.mode = mode;
  settings.diag = diag;
  settings.threads = input.threads;
  settings.interrupted = HostInterrupt();
  ThinMesh(work, requested, settings);
  int32_t kept = 0;
  const int32_t triangles = FinishMesh(work, corners, &kept);
  DestroyMeshWork(work);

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

    if (kw.auxOut) {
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

  // Release, then hand the outputs over in argument order (output keywords after the keyword
  // processing is released).
  HostApi::FreeTemp(store);
  FreeIfCopy(weights, kw.auxWeights);
  FreeIfCopy(aux, kw.auxIn);
  FreeIfCopy(workVertices, floatVertices);
  FreeIfCopy(floatVertices, args[0]);
  HostApi::Var auxOut = kw.auxOut;
  kKeywords.Release(&kw);
  if (newVertices) HostApi::CopyVar(newVertices, outVertices);
  if (newAux) HostApi::CopyVar(newAux, auxOut);
  if (newConnectivity) HostApi::CopyVar(newConnectivity, outConnectivity);
  return HostApi::MakeLong(triangles);
}

}  // namespace kalders::mesh

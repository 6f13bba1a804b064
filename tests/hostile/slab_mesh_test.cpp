// SLAB and MESH_THIN with arguments they cannot use: the host's checks and the routines' own
// messages, keyword values at the ends of their ranges, and meshes whose lists lie.
#include <cmath>

#include "hostile.h"

namespace {

using namespace hostile;
using khost::Keyword;

// Pairs a keyword name with its value so the case tables below can list keywords inline; the names
// are passed exactly as written, including the short forms PASTE_A and PASTE_P.
Keyword Kw(const char *name, IDL_VPTR v) { return {name, v}; }

class HostileSlabMesh : public HostileTest {
 protected:
  // Holds 0 to 11 with the first dimension varying fastest, so element (x, y) is x + 4y. For
  // example, the 2 by 2 block at position (1, 1) is 5, 6, 9, 10, which is what the known-good SLAB
  // call expects.
  static IDL_VPTR Grid() {  // LONG [4, 3]
    std::vector<IDL_LONG> v(12);
    for (int i = 0; i < 12; ++i) v[static_cast<size_t>(i)] = i;
    return khost::ArrayOf(IDL_TYP_LONG, {4, 3}, v.data());
  }
  // A square of four triangles around a centre vertex.
  static IDL_VPTR Vertices() {
    // Five vertices as x, y, z triples: the unit square's corners 0 to 3 in order round the
    // square, then the centre (0.5, 0.5, 0) as vertex 4.
    const std::vector<float> v = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5f, 0.5f, 0};
    return khost::ArrayOf(IDL_TYP_FLOAT, {3, 5}, v.data());
  }
  // Each polygon is a count followed by that many vertex indices. Here there are four triangles,
  // each joining one edge of the square to the centre vertex 4, for 16 entries in all.
  static IDL_VPTR Triangles() { return Longs({3, 0, 1, 4, 3, 1, 2, 4, 3, 2, 3, 4, 3, 3, 0, 4}); }
  // Builds a one-dimensional FLOAT vector, used for flat vertex lists and for per-vertex auxiliary
  // data.
  static IDL_VPTR Floats(const std::vector<float> &v) {
    return khost::Vector<float>(IDL_TYP_FLOAT, v);
  }
  // Builds the five positional arguments: vertices, connectivity, count, and two fresh output
  // variables. Cases that need a particular output (a constant, an expression, or one shared
  // variable) build their CallArgs directly instead.
  CallArgs Mesh(IDL_VPTR vertices, IDL_VPTR list, IDL_VPTR count, std::vector<Keyword> kws = {}) {
    return CallArgs{{vertices, list, count, Out(), Out()}, kws};
  }
};

TEST_F(HostileSlabMesh, Slab) {
  const std::string prefix = "SLAB: ";
  // same is a single named variable passed as both source and destination in the self-paste case.
  // kept is the destination shared by every refused case, and the check at the end compares it
  // with a fresh grid, so no refused call may write into it.
  IDL_VPTR same = NamedOf(Grid());
  IDL_VPTR kept = NamedOf(Grid());
  std::vector<Case> cases = {
      {"a scalar source",
       [&] {
         // The source is checked before the destination, so a scalar source fails even though the
         // destination is a valid output.
         return CallArgs{{L(1), Out()}};
       },
       AbortsWith("SLAB: Expression must be an array in this context: ")},
      {"an undefined source",
       [&] {
         // The message names the undefined argument, which the host reports here as UNDEFINED_.
         return CallArgs{{Undefined(), Out()}};
       },
       AbortsWith("SLAB: Expression must be an array in this context: UNDEFINED_")},
      {"a string array",
       [&] {
         return CallArgs{{Strings({"a", "b"}), Out()}};
       },
       AbortsWith("SLAB: String expression not allowed in this context: ")},
      {"a structure",
       [&] {
         return CallArgs{{Record(), Out()}};
       },
       AbortsWith("SLAB: Struct expression not allowed in this context: ")},
      {"a constant destination",
       [&] {
         return CallArgs{{Grid(), Constant(L(0))}};
       },
       AbortsWith("SLAB: Expression must be named variable in this context: ")},
      {"a paste into a scalar",
       [&] {
         // With PASTE_A set, the destination must already be an array to paste into. A named
         // scalar therefore fails the same array check that a scalar source does.
         return CallArgs{{Grid(), NamedOf(L(0))}, {Kw("PASTE_A", L(1))}};
       },
       AbortsWith("SLAB: Expression must be an array in this context: ")},
      {"a paste into an expression",
       [&] {
         // A paste writes into the destination, so an unnamed array expression is refused even
         // though its type and shape match.
         return CallArgs{{Grid(), Grid()}, {Kw("PASTE_A", L(1))}};
       },
       AbortsWith("SLAB: Expression must be named variable in this context: ")},
      {"a paste into another type",
       [&] {
         // A two-element BYTE vector differs from the 4 by 3 LONG source in both type and number
         // of dimensions.
         return CallArgs{{Grid(), NamedOf(Bytes({1, 2}))}, {Kw("PASTE_A", L(1))}};
       },
       Aborts("SLAB: Arrays must have the same type and dimensionality for /PASTE.")},
      {"PASTE_POSITION alone",
       [&] {
         // PASTE_P without PASTE_A is refused by SLAB itself rather than ignored.
         return CallArgs{{Grid(), kept}, {Kw("PASTE_P", Longs({0, 0}))}};
       },
       Aborts("SLAB: PASTE_ARRAY is required for the PASTE_ keywords.")},
      {"a zero stride",
       [&] {
         // A zero stride in either dimension is refused.
         return CallArgs{{Grid(), kept}, {Kw("STRIDE", Longs({0, 1}))}};
       },
       Aborts("SLAB: The stride values are invalid.")},
      {"a negative size",
       [&] {
         return CallArgs{{Grid(), kept}, {Kw("SIZE", Longs({-1, 1}))}};
       },
       Aborts("SLAB: The size values are invalid.")},
      {"nine positions",
       [&] {
         // Nine entries exceed the eight allowed, and the host's keyword check gives this message
         // without the SLAB prefix.
         return CallArgs{{Grid(), kept}, {Kw("POSITION", Longs({0, 0, 0, 0, 0, 0, 0, 0, 0}))}};
       },
       Aborts("Keyword array parameter POSITION must have from 1 to 8 elements.")},
      {"a structure as POSITION",
       [&] {
         // Only the routine's prefix is checked, so any SLAB message passes as long as the call
         // aborts.
         return CallArgs{{Grid(), kept}, {Kw("POSITION", Record())}};
       },
       AbortsWith("SLAB: ")},
      {"a negative position",
       [&] {
         // Position -1 in the first dimension lies outside the 4 by 3 source.
         return CallArgs{{Grid(), kept}, {Kw("POSITION", Longs({-1, 0}))}};
       },
       Aborts("SLAB: The block bounds fall outside the src or dst.")},
      {"the largest position, stride and size",
       [&] {
         // Every value is at its INT32 maximum, and the expected answer is the size message, not
         // the bounds message.
         return CallArgs{{Grid(), kept},
                         {Kw("POSITION", Longs({INT32_MAX, 0})),
                          Kw("STRIDE", Longs({INT32_MAX, 1})), Kw("SIZE", Longs({INT32_MAX, 1}))}};
       },
       Aborts("SLAB: The size values are invalid.")},
      {"the largest values clipped",
       [&] {
         // With CLIP, extreme positions and strides in both directions must still end in a SLAB
         // message, whichever one it is.
         return CallArgs{{Grid(), Out()},
                         {Kw("POSITION", Longs({INT32_MAX, INT32_MIN})),
                          Kw("STRIDE", Longs({INT32_MIN, INT32_MAX})),
                          Kw("SIZE", Longs({INT32_MAX, INT32_MAX})), Kw("CLIP", L(1))}};
       },
       AbortsWith("SLAB: ")},
      {"a reverse walk from the far end clipped",
       [&] {
         // The walk starts at the last element (3, 2) and steps backwards. Even with CLIP, the
         // INT32_MAX sizes are answered with the size message.
         return CallArgs{{Grid(), Out()},
                         {Kw("POSITION", Longs({3, 2})), Kw("STRIDE", Longs({INT32_MIN, -1})),
                          Kw("SIZE", Longs({INT32_MAX, INT32_MAX})), Kw("CLIP", L(1))}};
       },
       Aborts("SLAB: The size values are invalid.")},
      {"a paste into itself",
       [&] {
         // A 3 by 2 block pasted at (1, 1) fits the 4 by 3 grid exactly, since 1 + 3 = 4 and 1 + 2
         // = 3. Pasting a variable into itself must return, not abort.
         return CallArgs{
             {same, same},
             {Kw("PASTE_A", L(1)), Kw("PASTE_P", Longs({1, 1})), Kw("SIZE", Longs({3, 2}))}};
       },
       ReturnsSomething()},
  };
  // This known-good call takes the 2 by 2 block at (1, 1) from Grid and expects elements 5, 6, 9,
  // 10.
  RunTable("SLAB", cases, [&] {
    IDL_VPTR b = Out();
    khost::CallResult r =
        CallPro("SLAB", {Grid(), b}, {Kw("POSITION", Longs({1, 1})), Kw("SIZE", Longs({2, 2}))});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(khost::ValuesAsDouble(b), (std::vector<double>{5, 6, 9, 10}));
  });
  // After every refused case, kept must still hold the unchanged grid.
  EXPECT_EQ(khost::ValuesAsDouble(kept), khost::ValuesAsDouble(Keep(Grid())));
}

TEST_F(HostileSlabMesh, MeshThin) {
  // These two message prefixes are shared by the checks on several different arguments.
  const std::string named = "MESH_THIN: Expression must be named variable in this context: ";
  const std::string array = "MESH_THIN: Expression must be an array in this context: ";
  // A quiet NaN fills some of the vertex positions and auxiliary values in the case with
  // non-finite input.
  const float nan = std::nanf("");
  std::vector<Case> cases = {
      {"scalar vertices", [&] { return Mesh(L(1), Triangles(), L(2)); }, AbortsWith(array)},
      {"undefined connectivity", [&] { return Mesh(Vertices(), Undefined(), L(2)); },
       AbortsWith(array + "UNDEFINED_")},
      {"a constant output",
       [&] {
         // Only the fifth positional argument is wrong here. It is a constant where an output
         // variable is needed.
         return CallArgs{{Vertices(), Triangles(), L(2), Out(), Constant(L(0))}};
       },
       AbortsWith(named)},
      {"an expression output",
       [&] {
         // The fourth argument, the first output, is the expression L(0) and not a named variable.
         return CallArgs{{Vertices(), Triangles(), L(2), L(0), Out()}};
       },
       AbortsWith(named)},
      {"an undefined count", [&] { return Mesh(Vertices(), Triangles(), Undefined()); },
       AbortsWith("MESH_THIN: Variable is undefined: UNDEFINED_")},
      {"an array as count",
       [&] {
         // The count must be a scalar, so a two-element array is refused.
         return Mesh(Vertices(), Triangles(), Longs({2, 3}));
       },
       AbortsWith("MESH_THIN: Expression must be a scalar in this context: ")},
      {"a structure as count", [&] { return Mesh(Vertices(), Triangles(), Record()); },
       AbortsWith("MESH_THIN: Struct expression not allowed in this context: ")},
      {"structure vertices", [&] { return Mesh(Record(), Triangles(), L(2)); },
       AbortsWith("MESH_THIN: Struct expression not allowed in this context: ")},
      {"pointer connectivity",
       [&] { return Mesh(Vertices(), khost::ArrayOf(IDL_TYP_PTR, {4}, nullptr), L(2)); },
       Aborts("Unable to convert variable to type LONG.")},
      {"one variable for both outputs",
       [&] {
         // One variable receives both outputs, so the second write lands on the first. The call
         // must still return.
         IDL_VPTR o = Out();
         return CallArgs{{Vertices(), Triangles(), L(2), o, o}};
       },
       ReturnsSomething()},
      {"the vertices as their own output, moved",
       [&] {
         // The vertex input is also the first output, with NEW_VERTS set, so the routine writes to
         // the variable it reads from.
         IDL_VPTR v = NamedOf(Vertices());
         return CallArgs{{v, Triangles(), L(2), v, Out()}, {Kw("NEW_VERTS", L(1))}};
       },
       ReturnsSomething()},
      {"the auxiliary data as every output",
       [&] {
         // Five floats give one auxiliary value per vertex. The same variable is the aux input,
         // the aux output and both positional outputs.
         IDL_VPTR a = NamedOf(Floats({1, 2, 3, 4, 5}));
         return CallArgs{{Vertices(), Triangles(), L(2), a, a},
                         {Kw("AUXDATA_IN", a), Kw("AUXDATA_OUT", a)}};
       },
       ReturnsSomething()},
      {"AUXDATA_OUT without AUXDATA_IN",
       [&] { return Mesh(Vertices(), Triangles(), L(2), {Kw("AUXDATA_OUT", Out())}); },
       Aborts("MESH_THIN: Error: AUXDATA_OUT requires AUXDATA_IN.")},
      {"a constant AUXDATA_OUT",
       [&] {
         return Mesh(
             Vertices(), Triangles(), L(2),
             {Kw("AUXDATA_IN", Floats({1, 2, 3, 4, 5})), Kw("AUXDATA_OUT", Constant(L(0)))});
       },
       AbortsWith("MESH_THIN: Expression must be named variable in this context: ")},
      {"a scalar AUXDATA_IN",
       [&] { return Mesh(Vertices(), Triangles(), L(2), {Kw("AUXDATA_IN", L(1))}); },
       AbortsWith(array)},
      {"a structure AUXDATA_IN",
       [&] { return Mesh(Vertices(), Triangles(), L(2), {Kw("AUXDATA_IN", Record())}); },
       AbortsWith("MESH_THIN: Struct expression not allowed in this context: ")},
      {"AUXDATA_IN of the wrong length",
       [&] {
         // Three auxiliary values for five vertices is refused by the count check.
         return Mesh(Vertices(), Triangles(), L(2), {Kw("AUXDATA_IN", Floats({1, 2, 3}))});
       },
       Aborts("MESH_THIN: Number of AUX vectors must match the number of vertices.")},
      {"AUXDATA_IN without a vertex",
       [&] {
         // Two floats are fewer than one x, y, z triple, so there is no vertex for the auxiliary
         // data to belong to.
         return Mesh(Floats({1, 2}), Triangles(), L(2), {Kw("AUXDATA_IN", Floats({1}))});
       },
       Aborts("MESH_THIN: Error: AUXDATA_IN requires at least one vertex.")},
      {"too few weights",
       [&] {
         // A 2 by 5 array gives auxiliary vectors of length two, one per vertex, so a single
         // weight is too few.
         return Mesh(Vertices(), Triangles(), L(2),
                     {Kw("AUXDATA_IN", khost::ArrayOf(IDL_TYP_FLOAT, {2, 5}, nullptr)),
                      Kw("AUXDATA_WEIGHTS", Floats({1}))});
       },
       Aborts("MESH_THIN: Number of weights must match the length of the AUX vector.")},
      {"a scalar weight",
       [&] { return Mesh(Vertices(), Triangles(), L(2), {Kw("AUXDATA_WEIGHTS", D(1))}); },
       AbortsWith(array)},
      {"indices beyond the vertices",
       [&] {
         // The index 99 and the index -1 lie outside vertices 0 to 4. The list must be answered
         // with a result, not an abort.
         return Mesh(Vertices(), Longs({3, 0, 1, 99, 3, -1, 2, 4, 3, 0, 1, 4}), L(0));
       },
       ReturnsSomething()},
      {"a polygon longer than the list",
       [&] {
         // The second polygon claims 1000 corners, but only two entries follow it.
         return Mesh(Vertices(), Longs({3, 0, 1, 4, 1000, 1, 2}), L(0));
       },
       ReturnsSomething()},
      {"negative and huge polygon counts",
       [&] {
         // A negative count starts the list, and an INT32_MAX count follows the first polygon.
         return Mesh(Vertices(), Longs({-7, 0, 1, 4, INT32_MAX, 1, 2}), L(0));
       },
       ReturnsSomething()},
      {"a list of zeros",
       [&] {
         // Each zero is a polygon count with no corners, and the expected result is 0.
         return Mesh(Vertices(), Longs({0, 0, 0, 0}), L(0));
       },
       Returns(0)},
      {"a repeated corner",
       [&] {
         // The first triangle uses vertex 1 three times. The second triangle is an ordinary one.
         return Mesh(Vertices(), Longs({3, 1, 1, 1, 3, 0, 1, 4}), L(0));
       },
       ReturnsSomething()},
      {"vertices not in threes",
       [&] {
         // Five floats do not split into whole x, y, z triples, and the only polygon uses vertex 0
         // three times.
         return Mesh(Floats({0, 0, 0, 1, 0}), Longs({3, 0, 0, 0}), L(0));
       },
       ReturnsSomething()},
      {"NaN and infinite positions",
       [&] {
         // NaN and plus and minus infinity appear both in vertex coordinates and in the auxiliary
         // values.
         return Mesh(khost::ArrayOf(IDL_TYP_FLOAT, {3, 5},
                                    std::vector<float>{nan, 0, 0, 1, INFINITY, 0, 1, 1, -INFINITY,
                                                       0, 1, 0, 0.5f, 0.5f, nan}
                                        .data()),
                     Triangles(), L(0), {Kw("AUXDATA_IN", Floats({nan, 1, 2, 3, INFINITY}))});
       },
       ReturnsSomething()},
      {"a negative count and block size",
       [&] { return Mesh(Vertices(), Triangles(), L(-5), {Kw("BLOCKSIZE", L(-3))}); },
       ReturnsSomething()},
      {"the largest count and block size",
       [&] { return Mesh(Vertices(), Triangles(), L(INT32_MAX), {Kw("BLOCKSIZE", L(INT32_MAX))}); },
       Returns(4)},
      {"string vertices",
       [&] {
         // Three strings as vertices are answered with a result rather than the type message.
         return Mesh(Strings({"a", "b", "c"}), Triangles(), L(0));
       },
       ReturnsSomething()},
  };
  // Asking for 2 polygons from the four-triangle square must give between 1 and 4.
  RunTable("MESH_THIN", cases, [&] {
    IDL_VPTR v = Out(), c = Out();
    const int n = CallLong("MESH_THIN", {Vertices(), Triangles(), L(2), v, c});
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 4);
  });
}

}  // namespace

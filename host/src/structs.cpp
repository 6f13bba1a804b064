// Structure definitions of the embedded host: layout of tags with natural alignment, temporary
// structure arrays and tag look-up.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host_state.h"

namespace khost {

// Copies each tag's name, type, offset and nested definition into a TagInfo, in definition order,
// with only the first nDim entries of its dimension array.
std::vector<TagInfo> TagsOf(IDL_StructDefPtr sdef) {
  std::vector<TagInfo> out;
  for (auto &tag : sdef->tags) {
    TagInfo info{tag.name, tag.type, tag.offset, {}, tag.sdef};
    for (int i = 0; i < tag.nDim; ++i) info.dims.push_back(tag.dims[i]);
    out.push_back(info);
  }
  return out;
}

IDL_MEMINT StructLength(IDL_StructDefPtr sdef) { return sdef->length; }

}  // namespace khost

using namespace khost;

// Alignment of a tag. A nested structure uses the alignment already computed for it, or 1 without
// a definition. Complex aligns like its float parts (4), double complex and string align to 8, and
// every other type to its own size, e.g. a LONG to 4.
static IDL_MEMINT AlignOf(int type, _idl_structure *nested) {
  switch (type) {
    case IDL_TYP_STRUCT:
      return nested ? nested->align : 1;
    case IDL_TYP_COMPLEX:
      return 4;
    case IDL_TYP_DCOMPLEX:
      return 8;
    case IDL_TYP_STRING:
      return 8;
    default:
      return TypeSize(type);
  }
}

// A non-empty name that is already defined returns the earlier definition and ignores the new
// tags. A null or empty name always builds a new definition.
KHOST_EXPORT IDL_StructDefPtr IDL_MakeStruct(char *name, IDL_STRUCT_TAG_DEF *tags) {
  auto &state = State();
  if (name && *name) {
    for (auto *s : state.structs)
      if (s->name == name) return s;  // a named structure is defined once
  }
  auto *sdef = new _idl_structure;
  if (name) sdef->name = name;
  IDL_MEMINT offset = 0;
  for (IDL_STRUCT_TAG_DEF *t = tags; t && t->name; ++t) {
    _idl_structure::Tag tag;
    tag.name = t->name;
    for (auto &c : tag.name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The type field holds either a type code or a pointer to a nested definition. Values from 0
    // below IDL_NUM_TYPES are read as codes, anything else as a definition.
    auto code = reinterpret_cast<intptr_t>(t->type);
    if (code >= 0 && code < IDL_NUM_TYPES) {
      tag.type = static_cast<int>(code);
    } else {
      tag.type = IDL_TYP_STRUCT;
      tag.sdef = static_cast<_idl_structure *>(t->type);
    }
    if (tag.type == IDL_TYP_UNDEF || (tag.type == IDL_TYP_STRUCT && !tag.sdef)) {
      // The definition is not yet in state.structs, so it is deleted here before the abort leaves
      // the call.
      delete sdef;
      AbortCall("Structure tag has an undefined type.");
    }
    if (t->dims) {
      // dims[0] is the dimension count and the dimensions follow it. nElts becomes their product,
      // with at most IDL_MAX_ARRAY_DIM of them used.
      tag.nDim = static_cast<int>(t->dims[0]);
      for (int i = 0; i < tag.nDim && i < IDL_MAX_ARRAY_DIM; ++i) {
        tag.dims[i] = t->dims[i + 1];
        tag.nElts *= tag.dims[i];
      }
    }
    IDL_MEMINT size = ElementSize(tag.type, tag.sdef);
    IDL_MEMINT align = AlignOf(tag.type, tag.sdef);
    if (align < 1) align = 1;
    // Rounds the offset up to the tag's alignment. A LONG after a single BYTE goes from offset 1
    // to (1 + 3) / 4 * 4 = 4.
    offset = (offset + align - 1) / align * align;
    tag.offset = offset;
    offset += size * tag.nElts;
    if (align > sdef->align) sdef->align = align;
    sdef->tags.push_back(tag);
  }
  // The length is padded to the largest alignment so records in an array stay aligned. A DOUBLE
  // then a BYTE ends at 9 and is padded to 16. A structure with no tags gets its alignment as its
  // length, never zero.
  sdef->length = (offset + sdef->align - 1) / sdef->align * sdef->align;
  if (sdef->length == 0) sdef->length = sdef->align;
  state.structs.push_back(sdef);
  return sdef;
}

KHOST_EXPORT char *IDL_MakeTempStruct(IDL_StructDefPtr sdef, int n_dim, IDL_MEMINT *dim,
                                      IDL_VPTR *var, int zero) {
  (void)zero;  // always zeroed: the records hold string descriptors that must start empty
  IDL_ARRAY *arr = NewArrayDesc(IDL_TYP_STRUCT, sdef->length, n_dim, dim, IDL_ARR_INI_ZERO);
  IDL_VPTR v = NewTemp();
  v->type = IDL_TYP_STRUCT;
  v->flags |= IDL_V_ARR | IDL_V_STRUCT | IDL_V_DYNAMIC;
  v->value.s.arr = arr;
  v->value.s.sdef = sdef;
  *var = v;
  return reinterpret_cast<char *>(arr->data);
}

// Tag names are matched without regard to case. On a match it returns the tag's byte offset.
// Otherwise it emits a message through msg_action and returns -1.
KHOST_EXPORT IDL_MEMINT IDL_StructTagInfoByName(IDL_StructDefPtr sdef, char *name, int msg_action,
                                                IDL_VPTR *var) {
  std::string upper = name ? name : "";
  for (auto &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (auto &tag : sdef->tags) {
    if (tag.name != upper) continue;
    if (var) {
      // A description of the tag: its type, and its dimensions when it is an array.
      static IDL_VARIABLE description;
      static IDL_ARRAY dims;
      description = IDL_VARIABLE{};
      description.type = static_cast<UCHAR>(tag.type);
      if (tag.nDim > 0) {
        dims = IDL_ARRAY{};
        dims.n_dim = static_cast<UCHAR>(tag.nDim);
        dims.n_elts = tag.nElts;
        dims.elt_len = ElementSize(tag.type, tag.sdef);
        dims.arr_len = dims.n_elts * dims.elt_len;
        for (int i = 0; i < tag.nDim; ++i) dims.dim[i] = tag.dims[i];
        description.flags = IDL_V_ARR;
        description.value.arr = &dims;
      }
      *var = &description;
    }
    return tag.offset;
  }
  char text[512];
  snprintf(text, sizeof text, "Tag name %s is undefined for structure %s.", upper.c_str(),
           sdef->name.empty() ? "<Anonymous>" : sdef->name.c_str());
  upper.clear();
  upper.shrink_to_fit();
  Emit(msg_action, text);
  return -1;
}

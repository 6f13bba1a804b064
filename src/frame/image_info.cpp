/*
 * Builds the ImageInfo structure that describes one acquired image: a fresh structure definition,
 * one temporary record, and each field's value written at the offset the host reports for its tag.
 * The returned variable is a temporary, as MakeTempStruct made it.
 */
#include "image_info.h"

#include <cstring>

namespace kalders {
namespace {

// The host's tag definition takes the tag's type code in its pointer-sized type field, so the
// integer is carried there as a pointer.
void *TagType(int type) { return reinterpret_cast<void *>(static_cast<intptr_t>(type)); }

template <typename T>
void Put(char *record, IDL_StructDefPtr sdef, const char *tag, const T &value) {
  // Copies the value's raw bytes at the tag's offset, so T must have the tag's exact size: the
  // two-element IDL_LONG array fills DIMENSIONS' 8 bytes. A tag that isn't found aborts the call.
  std::memcpy(record + HostApi::StructTagOffset(sdef, tag, IDL_MSG_LONGJMP, nullptr), &value,
              sizeof value);
}

}  // namespace

HostApi::Var MakeImageInfo(const ImageDescription &image) {
  // Dimension lists: a count followed by the sizes.
  static IDL_MEMINT pair[] = {1, 2};
  IDL_STRUCT_TAG_DEF tags[] = {
      {const_cast<char *>("CHANNELS"), nullptr, TagType(IDL_TYP_LONG), 0},
      {const_cast<char *>("DIMENSIONS"), pair, TagType(IDL_TYP_LONG), 0},
      {const_cast<char *>("DPI"), pair, TagType(IDL_TYP_FLOAT), 0},
      {const_cast<char *>("HAS_PALETTE"), nullptr, TagType(IDL_TYP_INT), 0},
      {const_cast<char *>("IMAGE_INDEX"), nullptr, TagType(IDL_TYP_LONG), 0},
      {const_cast<char *>("NUM_IMAGES"), nullptr, TagType(IDL_TYP_LONG), 0},
      {const_cast<char *>("PIXEL_TYPE"), nullptr, TagType(IDL_TYP_INT), 0},
      {const_cast<char *>("TYPE"), nullptr, TagType(IDL_TYP_STRING), 0},
      {nullptr, nullptr, nullptr, 0}};
  IDL_StructDefPtr sdef = HostApi::MakeStruct(nullptr, tags);
  IDL_MEMINT one = 1;
  HostApi::Var info;
  char *record = HostApi::MakeTempStruct(sdef, 1, &one, &info, 1);

  const IDL_LONG dimensions[2] = {image.width, image.height};
  Put(record, sdef, "CHANNELS", image.channels);
  Put(record, sdef, "DIMENSIONS", dimensions);
  Put(record, sdef, "DPI", image.dpi);
  Put(record, sdef, "HAS_PALETTE", static_cast<IDL_INT>(image.hasPalette ? 1 : 0));
  Put(record, sdef, "IMAGE_INDEX", static_cast<IDL_LONG>(0));
  Put(record, sdef, "NUM_IMAGES", static_cast<IDL_LONG>(1));
  Put(record, sdef, "PIXEL_TYPE", static_cast<IDL_INT>(IDL_TYP_BYTE));
  // TYPE is a string descriptor rather than plain bytes, so its text goes in through StringStore
  // instead of Put.
  auto *type = reinterpret_cast<IDL_STRING *>(
      record + HostApi::StructTagOffset(sdef, "TYPE", IDL_MSG_LONGJMP, nullptr));
  HostApi::StringStore(type, image.source);
  return info;
}

}  // namespace kalders

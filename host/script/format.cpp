// PRINT and HELP text.
#include "format.h"

#include "kalders_host/host.h"
#include "values.h"

namespace kscript {

namespace {

// Copies exactly slen bytes, so embedded NULs are kept, and a string whose data pointer is null
// reads as empty.
std::string Text(const IDL_STRING *s) {
  return s->s ? std::string(s->s, static_cast<size_t>(s->slen)) : std::string();
}

// A structure record as PRINT shows it: {fields}, strings preceded by a blank.
std::string RecordText(IDL_StructDefPtr sdef, const UCHAR *record) {
  // Prints each field's elements in declaration order, recursing into nested structures. Strings
  // get a leading blank; other values use FormatOne. A tag's element count is the product of its
  // dims, so a field with dims {2,3} prints 6 values one after another. An empty dims list leaves
  // n at 1.
  std::string out = "{";
  for (const khost::TagInfo &tag : khost::TagsOf(sdef)) {
    IDL_MEMINT n = 1;
    for (IDL_MEMINT d : tag.dims) n *= d;
    const UCHAR *p = record + tag.offset;
    for (IDL_MEMINT e = 0; e < n; ++e) {
      if (tag.type == IDL_TYP_STRUCT) {
        out += RecordText(tag.sdef, p + e * khost::StructLength(tag.sdef));
      } else if (tag.type == IDL_TYP_STRING) {
        out += " " + Text(reinterpret_cast<const IDL_STRING *>(p) + e);
      } else {
        out += FormatOne(tag.type, p + e * TypeSize(tag.type));
      }
    }
  }
  return out + "}";
}

// Collects PRINT output, breaking lines only between pieces and never inside one. A line that is
// still empty always takes the next piece, even when that piece alone is longer than the width.
class Lines {
 public:
  explicit Lines(size_t width) : width_(width) {}
  // Adds a piece to the current line, starting a new line first when it would grow too long.
  void Put(const std::string &piece) {
    // With width 80 and 75 characters already on the line, a 6-character piece ends the line first
    // and then starts the next one.
    if (!line_.empty() && line_.size() + piece.size() > width_) End();
    line_ += piece;
    open_ = true;
  }
  void End() {
    out_ += line_ + "\n";
    line_.clear();
    open_ = false;
  }
  // The line is closed when it is still open, or when nothing was written yet, so PRINT with no
  // arguments still yields a single "\n".
  std::string Finish() {
    if (open_ || out_.empty()) End();
    return out_;
  }

 private:
  size_t width_;
  std::string line_, out_;
  bool open_ = false;
};

}  // namespace

std::string PrintText(const std::vector<IDL_VPTR> &items, size_t width) {
  Lines lines(width);
  for (IDL_VPTR v : items) {
    if (IsStruct(v)) {
      IDL_ARRAY *arr = v->value.s.arr;
      for (IDL_MEMINT r = 0; r < arr->n_elts; ++r) {
        // A lone record shares the line with neighbouring items, while each record of a structure
        // array ends its own line.
        lines.Put(RecordText(v->value.s.sdef, arr->data + r * arr->elt_len));
        if (arr->n_elts > 1) lines.End();
      }
      continue;
    }
    if (!IsArray(v)) {
      lines.Put(v->type == IDL_TYP_STRING ? Text(&v->value.str) : FormatOne(v->type, &v->value));
      continue;
    }
    // Arrays: one row (first dimension) per line; a blank line between planes.
    IDL_ARRAY *arr = v->value.arr;
    // A plane is the first two dimensions. For dims [3,2,2], rowLength is 3, plane is 6 and n_elts
    // is 12. The line ends after elements 3, 6, 9 and 12. An extra blank line follows element 6
    // only, because the final plane has no successor.
    IDL_MEMINT rowLength = arr->dim[0];
    IDL_MEMINT plane = arr->n_dim > 1 ? rowLength * arr->dim[1] : arr->n_elts;
    IDL_MEMINT size = TypeSize(v->type);
    for (IDL_MEMINT i = 0; i < arr->n_elts; ++i) {
      const UCHAR *p = arr->data + i * size;
      if (v->type == IDL_TYP_STRING) {
        std::string text = Text(reinterpret_cast<const IDL_STRING *>(p));
        // Strings, unlike the numbers from FormatOne, carry no padding of their own, so every
        // string except the first in a row is given a separating blank.
        lines.Put(i % rowLength ? " " + text : text);
      } else {
        lines.Put(FormatOne(v->type, p));
      }
      if ((i + 1) % rowLength == 0) {
        lines.End();
        if (arr->n_dim > 2 && (i + 1) % plane == 0 && i + 1 < arr->n_elts) lines.End();
      }
    }
  }
  return lines.Finish();
}

std::string HelpText(const std::string &name, IDL_VPTR v) {
  // Pads the name to 16 columns so that the type lines up. A name of 16 characters or more takes a
  // line of its own, and the next line is indented by 16 blanks.
  std::string out = name;
  if (out.size() < 16)
    out.resize(16, ' ');
  else
    out += "\n" + std::string(16, ' ');
  std::string type = TypeName(v->type);
  // Pads the type name to 10 columns, or adds one trailing blank when it is longer.
  type.resize(type.size() < 10 ? 10 : type.size() + 1, ' ');
  out += type + "= ";
  if (v->type == IDL_TYP_UNDEF) {
    out += "<Undefined>";
  } else if (IsStruct(v)) {
    out += "-> <Anonymous> Array[";
    std::vector<IDL_MEMINT> dims = DimsOf(v);
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    out += "]";
  } else if (IsArray(v)) {
    out += "Array[";
    std::vector<IDL_MEMINT> dims = DimsOf(v);
    for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
    out += "]";
  } else if (v->type == IDL_TYP_STRING) {
    out += "'" + Text(&v->value.str) + "'";
  } else {
    out += FormatOne(v->type, &v->value);
  }
  return out + "\n";
}

}  // namespace kscript

// Layout and constant table of one Cryptoki header, filled by a translation
// unit that includes only that header. Nothing here depends on either header,
// so the comparing test can see both tables at once.
#pragma once

#include <cstddef>
#include <span>

namespace ckheader {

struct Constant {
  const char *name;
  unsigned long value;
  bool defined;  // false: the header lacks the name
};

struct Struct {
  const char *name;
  std::size_t size;
  std::size_t alignment;
};

// A member of a structure, or a function pointer of CK_FUNCTION_LIST.
struct Member {
  const char *owner;
  const char *name;
  std::size_t offset;
  std::size_t size;
};

struct Table {
  std::span<const Constant> constants;
  std::span<const Struct> structs;
  std::span<const Member> members;
  std::span<const Member> functions;  // in function-list order
  // The names of qrnp11/ckrnames.h: ours with the values that table gives
  // them, p11-kit's with its header's values of the same names.
  std::span<const Constant> returnCodeNames;
  std::size_t functionListSize;
};

const Table &oursTable();
const Table &p11kitTable();

}  // namespace ckheader

// Our Cryptoki header must agree with the system's p11-kit header on every
// constant both define and on the layout of the records both define, since
// applications built against either header exchange these values and
// records with the module.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "ck_table.h"

namespace {

using ckheader::Constant;
using ckheader::Member;
using ckheader::Table;

// Names our header defines that p11-kit's lacks: Cryptoki 2.0 names that
// 2.01 dropped, and CKK_CAST5, the standard's older spelling of CKK_CAST128.
// Without a second header to compare with, they are checked against the
// 2.0 standard's values.
const std::map<std::string_view, unsigned long> kOnlyInOurs = {
    {"CKF_EXCLUSIVE_EXISTS", 0x10},
    {"CKF_SUPPORTS_PARALLEL", 0x80},
    {"CKF_EXCLUSIVE_SESSION", 0x1},
    {"CKF_INSERTION_CALLBACK", 0x8},
    {"CKK_CAST5", 0x18},
    {"CKM_AES_KEY_WRAP_KWP", 0x210B},
    {"CKR_FUNCTION_PARALLEL", 0x52},
    {"CKR_SESSION_EXCLUSIVE_EXISTS", 0xB2},
    {"CKR_INSERTION_CALLBACK_SET", 0x140},
    {"CKR_INSERTION_CALLBACK_NOT_SUPPORTED", 0x141},
};

template <typename Row>
std::map<std::string, const Row *> byName(std::span<const Row> rows) {
  std::map<std::string, const Row *> result;
  for (const Row &row : rows) result.emplace(row.name, &row);
  return result;
}

std::string memberKey(const Member &m) { return std::string(m.owner) + "::" + m.name; }

TEST(CryptokiHeader, ConstantsMatchP11Kit) {
  const Table &ours = ckheader::oursTable();
  const auto theirs = byName(ckheader::p11kitTable().constants);
  ASSERT_FALSE(ours.constants.empty());

  for (const Constant &c : ours.constants) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.defined);
    const Constant &other = *theirs.at(c.name);
    const auto only = kOnlyInOurs.find(c.name);
    if (only != kOnlyInOurs.end()) {
      EXPECT_FALSE(other.defined) << "p11-kit now defines it: compare it there";
      EXPECT_EQ(c.value, only->second);
      continue;
    }
    if (!other.defined) {
      ADD_FAILURE() << "not in p11-kit's header: misspelt, or add it to kOnlyInOurs";
      continue;
    }
    EXPECT_EQ(c.value, other.value);
  }
}

TEST(CryptokiHeader, EveryNameOnlyInOursIsStillInOurs) {
  const auto ours = byName(ckheader::oursTable().constants);
  for (const auto &[name, value] : kOnlyInOurs)
    EXPECT_TRUE(ours.contains(std::string(name))) << name;
}

// The names the module's traces and the tests give return codes
// (qrnp11/ckrnames.h), those of later versions listed there by value among
// them, are the standard's: each as p11-kit's header defines it, and the
// table in ascending order of value without a value named twice.
TEST(CryptokiHeader, ReturnCodeNamesMatchP11Kit) {
  const auto ours = ckheader::oursTable().returnCodeNames;
  const auto theirs = byName(ckheader::p11kitTable().returnCodeNames);
  ASSERT_FALSE(ours.empty());
  ASSERT_EQ(ours.size(), theirs.size()) << "a name is in the table twice";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const Constant &c = ours[i];
    SCOPED_TRACE(c.name);
    if (i > 0) {
      EXPECT_LT(ours[i - 1].value, c.value) << "out of order or named twice";
    }
    const auto only = kOnlyInOurs.find(c.name);
    if (only != kOnlyInOurs.end()) {
      EXPECT_EQ(c.value, only->second);
      continue;
    }
    const Constant &other = *theirs.at(c.name);
    ASSERT_TRUE(other.defined) << "not in p11-kit's header: misspelt, or add it to kOnlyInOurs";
    EXPECT_EQ(c.value, other.value);
  }
}

// Records that p11-kit's headers gained later than others (CK_EDDSA_PARAMS
// in 0.25): an older installed header lacks them, and layout_test alone
// holds their layout.
const std::set<std::string_view> kLaterRecords = {"CK_EDDSA_PARAMS"};

TEST(CryptokiHeader, RecordLayoutsMatchP11Kit) {
  const Table &ours = ckheader::oursTable();
  const Table &theirs = ckheader::p11kitTable();
  std::map<std::string_view, const ckheader::Struct *> theirStructs;
  for (const auto &s : theirs.structs) theirStructs[s.name] = &s;
  std::map<std::string, const Member *> theirMembers;
  for (const auto &m : theirs.members) theirMembers[memberKey(m)] = &m;
  std::size_t compared = 0;
  for (const auto &s : ours.structs) {
    SCOPED_TRACE(s.name);
    const auto other = theirStructs.find(s.name);
    if (other == theirStructs.end()) {
      EXPECT_EQ(kLaterRecords.count(s.name), 1u) << "not in p11-kit's table";
      continue;
    }
    ++compared;
    EXPECT_EQ(s.size, other->second->size);
    EXPECT_EQ(s.alignment, other->second->alignment);
  }
  EXPECT_EQ(compared, theirs.structs.size());
  compared = 0;
  for (const auto &m : ours.members) {
    SCOPED_TRACE(memberKey(m));
    const auto other = theirMembers.find(memberKey(m));
    if (other == theirMembers.end()) {
      EXPECT_EQ(kLaterRecords.count(m.owner), 1u) << "not in p11-kit's table";
      continue;
    }
    ++compared;
    EXPECT_EQ(m.offset, other->second->offset);
    EXPECT_EQ(m.size, other->second->size);
  }
  EXPECT_EQ(compared, theirs.members.size());
}

// The module hands out a 2.0 function list; later clients read it through
// the newer record, whose first 67 pointers must sit where ours are.
TEST(CryptokiHeader, FunctionListIsTheStandardPrefix) {
  const Table &ours = ckheader::oursTable();
  const Table &theirs = ckheader::p11kitTable();
  ASSERT_EQ(ours.functions.size(), 67u);
  ASSERT_EQ(theirs.functions.size(), ours.functions.size());

  std::size_t end = 0;
  for (std::size_t i = 0; i < ours.functions.size(); ++i) {
    const Member &f = ours.functions[i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.offset, theirs.functions[i].offset);
    EXPECT_EQ(f.size, sizeof(void (*)()));
    if (i > 0) {
      EXPECT_EQ(f.offset, ours.functions[i - 1].offset + f.size);
    }
    end = f.offset + f.size;
  }
  // Nothing of ours after C_CancelFunction: the record ends there (p11-kit's
  // goes on with C_WaitForSlotEvent).
  EXPECT_EQ(ours.functionListSize, end);
}

}  // namespace

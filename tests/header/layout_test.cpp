// The sizes and offsets of our header's records on the platform it is built
// for. Windows clients expect the Windows Cryptoki convention (CK_ULONG of
// 4 bytes, every record packed to 1 byte: CK_SLOT_INFO 104 bytes,
// CK_TOKEN_INFO 160, CK_ATTRIBUTE 16, the function list 538 with its
// pointers from offset 2); Linux clients the standard Linux ABI (CK_ULONG of
// 8 bytes, natural alignment).
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>

#include "ck_table.h"

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

struct Expected {
  const char *owner;
  const char *name;  // nullptr: the record's size
  std::size_t windows;
  std::size_t linux;
};

// Every record, and every member whose offset differs between the two.
const Expected kLayout[] = {
    {"CK_VERSION", nullptr, 2, 2},
    {"CK_INFO", nullptr, 72, 88},
    {"CK_INFO", "manufacturerID", 2, 2},
    {"CK_INFO", "flags", 34, 40},
    {"CK_INFO", "libraryDescription", 38, 48},
    {"CK_INFO", "libraryVersion", 70, 80},
    {"CK_SLOT_INFO", nullptr, 104, 112},
    {"CK_SLOT_INFO", "flags", 96, 96},
    {"CK_SLOT_INFO", "hardwareVersion", 100, 104},
    {"CK_SLOT_INFO", "firmwareVersion", 102, 106},
    {"CK_TOKEN_INFO", nullptr, 160, 208},
    {"CK_TOKEN_INFO", "flags", 96, 96},
    {"CK_TOKEN_INFO", "ulMaxSessionCount", 100, 104},
    {"CK_TOKEN_INFO", "ulSessionCount", 104, 112},
    {"CK_TOKEN_INFO", "ulMaxRwSessionCount", 108, 120},
    {"CK_TOKEN_INFO", "ulRwSessionCount", 112, 128},
    {"CK_TOKEN_INFO", "ulMaxPinLen", 116, 136},
    {"CK_TOKEN_INFO", "ulMinPinLen", 120, 144},
    {"CK_TOKEN_INFO", "ulTotalPublicMemory", 124, 152},
    {"CK_TOKEN_INFO", "ulFreePublicMemory", 128, 160},
    {"CK_TOKEN_INFO", "ulTotalPrivateMemory", 132, 168},
    {"CK_TOKEN_INFO", "ulFreePrivateMemory", 136, 176},
    {"CK_TOKEN_INFO", "hardwareVersion", 140, 184},
    {"CK_TOKEN_INFO", "firmwareVersion", 142, 186},
    {"CK_TOKEN_INFO", "utcTime", 144, 188},
    {"CK_SESSION_INFO", nullptr, 16, 32},
    {"CK_SESSION_INFO", "state", 4, 8},
    {"CK_SESSION_INFO", "flags", 8, 16},
    {"CK_SESSION_INFO", "ulDeviceError", 12, 24},
    {"CK_ATTRIBUTE", nullptr, 16, 24},
    {"CK_ATTRIBUTE", "pValue", 4, 8},
    {"CK_ATTRIBUTE", "ulValueLen", 12, 16},
    {"CK_DATE", nullptr, 8, 8},
    {"CK_MECHANISM", nullptr, 16, 24},
    {"CK_MECHANISM", "pParameter", 4, 8},
    {"CK_MECHANISM", "ulParameterLen", 12, 16},
    {"CK_MECHANISM_INFO", nullptr, 12, 24},
    {"CK_MECHANISM_INFO", "ulMaxKeySize", 4, 8},
    {"CK_MECHANISM_INFO", "flags", 8, 16},
    {"CK_RSA_PKCS_PSS_PARAMS", nullptr, 12, 24},
    {"CK_RSA_PKCS_OAEP_PARAMS", nullptr, 24, 40},
    {"CK_RSA_PKCS_OAEP_PARAMS", "pSourceData", 12, 24},
    {"CK_RSA_PKCS_OAEP_PARAMS", "ulSourceDataLen", 20, 32},
    {"CK_AES_CTR_PARAMS", nullptr, 20, 24},
    {"CK_AES_CTR_PARAMS", "cb", 4, 8},
    {"CK_GCM_PARAMS", nullptr, 32, 48},
    {"CK_GCM_PARAMS", "ulIvBits", 12, 16},
    {"CK_GCM_PARAMS", "pAAD", 16, 24},
    {"CK_GCM_PARAMS", "ulTagBits", 28, 40},
    {"CK_ECDH1_DERIVE_PARAMS", nullptr, 28, 40},
    {"CK_ECDH1_DERIVE_PARAMS", "pSharedData", 8, 16},
    {"CK_ECDH1_DERIVE_PARAMS", "ulPublicDataLen", 16, 24},
    {"CK_ECDH1_DERIVE_PARAMS", "pPublicData", 20, 32},
    {"CK_KEY_DERIVATION_STRING_DATA", nullptr, 12, 16},
    {"CK_KEY_DERIVATION_STRING_DATA", "ulLen", 8, 8},
    {"CK_AES_CBC_ENCRYPT_DATA_PARAMS", nullptr, 28, 32},
    {"CK_AES_CBC_ENCRYPT_DATA_PARAMS", "length", 24, 24},
    {"CK_EDDSA_PARAMS", nullptr, 13, 24},
    {"CK_EDDSA_PARAMS", "ulContextDataLen", 1, 8},
    {"CK_EDDSA_PARAMS", "pContextData", 5, 16},
    {"CK_C_INITIALIZE_ARGS", nullptr, 44, 48},
    {"CK_C_INITIALIZE_ARGS", "flags", 32, 32},
    {"CK_C_INITIALIZE_ARGS", "pReserved", 36, 40},
};

TEST(CryptokiLayout, RecordsHaveThePlatformsSizesAndOffsets) {
  const ckheader::Table &ours = ckheader::oursTable();
  std::map<std::string, std::size_t> sizes;
  std::map<std::string, std::size_t> offsets;
  for (const auto &s : ours.structs) sizes[s.name] = s.size;
  for (const auto &m : ours.members) offsets[std::string(m.owner) + "::" + m.name] = m.offset;
  for (const Expected &e : kLayout) {
    const std::size_t want = kWindows ? e.windows : e.linux;
    if (e.name == nullptr) {
      SCOPED_TRACE(e.owner);
      ASSERT_EQ(sizes.count(e.owner), 1u);
      EXPECT_EQ(sizes[e.owner], want);
    } else {
      const std::string key = std::string(e.owner) + "::" + e.name;
      SCOPED_TRACE(key);
      ASSERT_EQ(offsets.count(key), 1u);
      EXPECT_EQ(offsets[key], want);
    }
  }
}

TEST(CryptokiLayout, FunctionListAndAllOnesValue) {
  const ckheader::Table &ours = ckheader::oursTable();
  ASSERT_EQ(ours.functions.size(), 67u);
  EXPECT_EQ(ours.functionListSize, kWindows ? 538u : 544u);
  EXPECT_EQ(ours.functions.front().offset, kWindows ? 2u : 8u);
  for (std::size_t i = 1; i < ours.functions.size(); ++i) {
    EXPECT_EQ(ours.functions[i].offset, ours.functions[i - 1].offset + sizeof(void *))
        << ours.functions[i].name;
  }
  EXPECT_EQ(ours.functions.back().offset + sizeof(void *), ours.functionListSize);
  std::map<std::string, unsigned long> constants;
  for (const auto &c : ours.constants) constants[c.name] = c.value;
  EXPECT_EQ(constants.at("CK_UNAVAILABLE_INFORMATION"), kWindows ? 0xFFFFFFFFul : ~0ul);
  EXPECT_EQ(sizeof(unsigned long), kWindows ? 4u : 8u);
}

}  // namespace

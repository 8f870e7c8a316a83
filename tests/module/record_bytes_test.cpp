// The records C_GetSlotInfo and C_GetTokenInfo fill, read as raw bytes at
// fixed offsets, as a client compiled with its own Cryptoki header sees
// them: on Windows every record packed to 1 byte with a 4-byte CK_ULONG
// (CK_SLOT_INFO 104 bytes, CK_TOKEN_INFO 160), on Linux natural alignment
// with an 8-byte CK_ULONG. Nothing is written past the record.
#include <cstring>
#include <string>
#include <vector>

#include "module_fixture.h"

namespace qrntest {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif
constexpr size_t kGuard = 16;
constexpr unsigned char kFill = 0xA5;

// The little-endian bytes of an unsigned number of `width` bytes.
std::string little(unsigned long long value, size_t width) {
  std::string bytes;
  for (size_t i = 0; i < width; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}
std::string ulong(unsigned long long value) { return little(value, kWindows ? 4 : 8); }
std::string allOnes() { return std::string(kWindows ? 4 : 8, '\xFF'); }

struct Field {
  const char* name;
  size_t windows;
  size_t linux;
  std::string bytes;
};

// Calls fill on a buffer of `size` bytes and kGuard more, all kFill, and
// checks every field at its platform's offset and the guard bytes.
template <typename Fill>
void expectBytes(size_t size, const std::vector<Field>& fields, Fill fill) {
  std::vector<unsigned char> buffer(size + kGuard, kFill);
  ASSERT_RV(CKR_OK, fill(buffer.data()));
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const size_t offset = kWindows ? f.windows : f.linux;
    ASSERT_LE(offset + f.bytes.size(), size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + offset), f.bytes.size()),
              f.bytes);
  }
  for (size_t i = size; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kFill) << "byte " << i;
}

class RecordBytesTest : public ModuleTest {};

TEST_F(RecordBytesTest, SlotInfoHasThePlatformsLayout) {
  const CK_SLOT_ID slot = initializeSingleSlot();
  const size_t size = kWindows ? 104 : 112;
  ASSERT_EQ(sizeof(CK_SLOT_INFO), size);
  expectBytes(size,
              {
                  {"slotDescription", 0, 0, padded("Default Slot", 64)},
                  {"manufacturerID", 64, 64, padded("TRV Mavro", 32)},
                  {"flags", 96, 96, ulong(CKF_TOKEN_PRESENT)},
                  {"hardwareVersion", 100, 104, std::string("\x01\x00", 2)},
                  {"firmwareVersion", 102, 106, std::string("\x01\x00", 2)},
              },
              [&](unsigned char* bytes) {
                return f->C_GetSlotInfo(slot, reinterpret_cast<CK_SLOT_INFO*>(bytes));
              });
}

TEST_F(RecordBytesTest, TokenInfoHasThePlatformsLayout) {
  const CK_SLOT_ID slot = initializeSingleSlot();
  openSession(slot, CKF_SERIAL_SESSION);
  openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  const size_t size = kWindows ? 160 : 208;
  ASSERT_EQ(sizeof(CK_TOKEN_INFO), size);
  expectBytes(size,
              {
                  {"label", 0, 0, padded("RerivaveZadadezar", 32)},
                  {"manufacturerID", 32, 32, padded("TRV Mavro", 32)},
                  {"model", 64, 64, padded("Software Token", 16)},
                  {"serialNumber", 80, 80, padded("1234", 16)},
                  {"ulMaxSessionCount", 100, 104, allOnes()},
                  {"ulSessionCount", 104, 112, ulong(2)},
                  {"ulMaxRwSessionCount", 108, 120, allOnes()},
                  {"ulRwSessionCount", 112, 128, ulong(1)},
                  {"ulMaxPinLen", 116, 136, allOnes()},
                  {"ulMinPinLen", 120, 144, ulong(1)},
                  {"ulTotalPublicMemory", 124, 152, allOnes()},
                  {"ulFreePublicMemory", 128, 160, allOnes()},
                  {"ulTotalPrivateMemory", 132, 168, allOnes()},
                  {"ulFreePrivateMemory", 136, 176, allOnes()},
                  {"hardwareVersion", 140, 184, std::string("\x01\x00", 2)},
                  {"firmwareVersion", 142, 186, std::string("\x01\x00", 2)},
                  {"utcTime", 144, 188, std::string(16, '0')},
              },
              [&](unsigned char* bytes) {
                return f->C_GetTokenInfo(slot, reinterpret_cast<CK_TOKEN_INFO*>(bytes));
              });
  // The flags are read back through the record: whatever the default
  // token's flags are, they sit at offset 96 in the platform's width.
  std::vector<unsigned char> raw(size, 0);
  ASSERT_RV(CKR_OK, f->C_GetTokenInfo(slot, reinterpret_cast<CK_TOKEN_INFO*>(raw.data())));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.data() + 96), kWindows ? 4 : 8),
            ulong(tokenInfo(slot).flags));
  EXPECT_NE(tokenInfo(slot).flags & CKF_RNG, 0u);
}

}  // namespace
}  // namespace qrntest

// The token-information file and the environment, seen through the slot and
// token information the module reports.
#include <cstring>
#include <filesystem>
#include <functional>

#include "module_fixture.h"

namespace qrntest {
namespace {

// Each test writes token-information text or sets environment variables, runs C_Initialize, and
// compares what the module then reports per slot with expected records. Parsing rules live in a
// table of ConfigCase entries that one parameterised test runs through, each entry carrying its
// own check. The tests after it cover what a table row cannot: repeated initialisation, changed
// home directories, unreadable files, and which token file a login really opens. The input must be
// in place before C_Initialize, since that is when it is read, and later edits stay unseen until
// C_Finalize and a new C_Initialize.
constexpr CK_ULONG kAll = CK_UNAVAILABLE_INFORMATION;

// Expects every field of the built-in slot and token records; the slot is
// expected present.
void expectDefaults(const SlotView& v) {
  // A failed ASSERT leaves just this helper, not the calling test. It stops here because the slot
  // fields mean nothing when the call that fills them failed.
  ASSERT_RV(CKR_OK, v.slotRv);
  // The text fields are fixed-width and blank-padded with no terminating zero, so the comparison
  // covers the full 64 characters, padding included.
  EXPECT_EQ(field(v.slot.slotDescription), padded("Default Slot", 64));
  EXPECT_EQ(field(v.slot.manufacturerID), padded("TRV Mavro", 32));
  EXPECT_EQ(v.slot.flags, CKF_TOKEN_PRESENT);
  EXPECT_EQ(v.slot.hardwareVersion.major, 1);
  EXPECT_EQ(v.slot.hardwareVersion.minor, 0);
  EXPECT_EQ(v.slot.firmwareVersion.major, 1);
  EXPECT_EQ(v.slot.firmwareVersion.minor, 0);

  ASSERT_RV(CKR_OK, v.tokenRv);
  const CK_TOKEN_INFO& t = v.token;
  EXPECT_EQ(field(t.label), padded("RerivaveZadadezar", 32));
  EXPECT_EQ(field(t.manufacturerID), padded("TRV Mavro", 32));
  EXPECT_EQ(field(t.model), padded("Software Token", 16));
  EXPECT_EQ(field(t.serialNumber), padded("1234", 16));
  EXPECT_EQ(t.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(t.ulMaxSessionCount, kAll);
  // The session counts are expected to be zero, so this helper has to run before the test opens a
  // session.
  EXPECT_EQ(t.ulSessionCount, 0u);
  EXPECT_EQ(t.ulMaxRwSessionCount, kAll);
  EXPECT_EQ(t.ulRwSessionCount, 0u);
  EXPECT_EQ(t.ulMaxPinLen, kAll);
  EXPECT_EQ(t.ulMinPinLen, 1u);
  EXPECT_EQ(t.ulTotalPublicMemory, kAll);
  EXPECT_EQ(t.ulFreePublicMemory, kAll);
  EXPECT_EQ(t.ulTotalPrivateMemory, kAll);
  EXPECT_EQ(t.ulFreePrivateMemory, kAll);
  EXPECT_EQ(t.hardwareVersion.major, 1);
  EXPECT_EQ(t.hardwareVersion.minor, 0);
  EXPECT_EQ(t.firmwareVersion.major, 1);
  EXPECT_EQ(t.firmwareVersion.minor, 0);
  // The time field holds sixteen '0' characters, not blanks or zero bytes; the token flags above
  // do not include CKF_CLOCK_ON_TOKEN.
  EXPECT_EQ(field(t.utcTime), std::string(16, '0'));
}

// One row of the table: the file content to write, the result C_Initialize must give, and a check
// on the slots seen afterwards. The check also runs when initialisation is expected to fail, and
// it must then cope with an empty vector.
struct ConfigCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  const char* name;
  std::string content;
  CK_RV initRv;
  std::function<void(const std::vector<SlotView>&)> check;
};

// Returns the whole 32-character field with its padding, so callers compare it with a padded
// string and not with the bare label.
std::string labelOf(const SlotView& v) { return field(v.token.label); }

// Checks the number of slots and then their labels in file order. The size must match first,
// because the loop indexes views by the positions of labels. A mismatch ends this helper but not
// its caller, so a caller that goes on to index the views needs its own size test.
void expectLabels(const std::vector<SlotView>& views, const std::vector<std::string>& labels) {
  ASSERT_EQ(views.size(), labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    EXPECT_RV(CKR_OK, views[i].tokenRv) << "slot " << i;
    EXPECT_EQ(labelOf(views[i]), padded(labels[i], 32)) << "slot " << i;
  }
}

// Runs check on the single slot, and just when both information calls succeeded, so the callbacks
// can read slot and token fields without testing the results again. It does not suit a slot with
// an absent token, whose token call fails; expectAbsent is for that.
void expectOne(const std::vector<SlotView>& views,
               const std::function<void(const SlotView&)>& check) {
  ASSERT_EQ(views.size(), 1u);
  ASSERT_RV(CKR_OK, views[0].slotRv);
  ASSERT_RV(CKR_OK, views[0].tokenRv);
  check(views[0]);
}

// An absent token still has a slot: the slot call succeeds without CKF_TOKEN_PRESENT, while the
// token call returns CKR_TOKEN_NOT_PRESENT. The token record is not looked at here.
void expectAbsent(const SlotView& v) {
  EXPECT_RV(CKR_OK, v.slotRv);
  EXPECT_EQ(v.slot.flags & CKF_TOKEN_PRESENT, 0u);
  EXPECT_RV(CKR_TOKEN_NOT_PRESENT, v.tokenRv);
}

// Builds the table of parsing cases. Empty lines separate records, each record yields one slot,
// and a key that is not given keeps its built-in value.
std::vector<ConfigCase> configCases() {
  // Used for a value and for a line without '=', to exceed the reader's line limit.
  const std::string longLine(300, 'x');
  std::string garbage;
  // A repeatable byte pattern: 11, 48, 85 and so on. Because 37 is odd, 256 consecutive steps
  // produce each byte value once, so 3000 bytes include zero bytes, line feeds, '=' and '#' many
  // times over.
  for (int i = 0; i < 3000; ++i) garbage.push_back(static_cast<char>((i * 37 + 11) % 256));
  return {
      {"Example",
       "# two slots\nLabel=Payments\nKDB=pay.kdb\nMaxSessionCount=10\n\n"
       "Label=Archive\nKDB=arch.kdb\nWriteThrough=true\n",
       CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectLabels(v, {"Payments", "Archive"});
         // expectLabels may have failed and returned without ending this lambda, so the size is
         // tested again before v[0] and v[1] are read.
         if (v.size() != 2) return;
         EXPECT_EQ(v[0].token.ulMaxSessionCount, 10u);
         // The limit of 10 belongs to the first record alone; the second falls back to the default
         // and does not inherit it.
         EXPECT_EQ(v[1].token.ulMaxSessionCount, kAll);
         for (const auto& s : v) {
           EXPECT_EQ(s.slot.flags, CKF_TOKEN_PRESENT);
           EXPECT_EQ(s.token.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
           EXPECT_EQ(field(s.slot.slotDescription), padded("Default Slot", 64));
         }
       }},
      {"UnknownKeyGivesDefaultRecord", "Colour=blue\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // The line has an unknown key, yet it counts as a record, so C_Initialize succeeds with
         // one slot made of defaults. A file with no key line at all fails instead, as the
         // OnlyComments case shows.
         ASSERT_EQ(v.size(), 1u);
         expectDefaults(v[0]);
       }},
      {"HwVersionMajorMinor", "HwVersion=2.5\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           EXPECT_EQ(s.slot.hardwareVersion.major, 2);
           EXPECT_EQ(s.slot.hardwareVersion.minor, 5);
           EXPECT_EQ(s.token.hardwareVersion.major, 2);
           EXPECT_EQ(s.token.hardwareVersion.minor, 5);
           // HwVersion must leave the firmware version at its default of 1.0.
           EXPECT_EQ(s.slot.firmwareVersion.major, 1);
           EXPECT_EQ(s.token.firmwareVersion.minor, 0);
         });
       }},
      {"HwVersionMajorOnly", "HwVersion=3\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           // Without a dot the minor number is 0.
           EXPECT_EQ(s.slot.hardwareVersion.major, 3);
           EXPECT_EQ(s.slot.hardwareVersion.minor, 0);
           EXPECT_EQ(s.token.hardwareVersion.major, 3);
           EXPECT_EQ(s.token.hardwareVersion.minor, 0);
         });
       }},
      {"HwVersionKeepsLowByte", "HwVersion=300.1\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           // The version parts are single bytes, so 300 is reduced modulo 256: 300 - 256 = 44.
           EXPECT_EQ(s.slot.hardwareVersion.major, 44);
           EXPECT_EQ(s.slot.hardwareVersion.minor, 1);
           EXPECT_EQ(s.token.hardwareVersion.major, 44);
           EXPECT_EQ(s.token.hardwareVersion.minor, 1);
         });
       }},
      {"FwVersionBothRecords", "FwVersion=7.258\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           EXPECT_EQ(s.slot.firmwareVersion.major, 7);
           // The minor part is reduced in the same way: 258 - 256 = 2.
           EXPECT_EQ(s.slot.firmwareVersion.minor, 2);
           EXPECT_EQ(s.token.firmwareVersion.major, 7);
           EXPECT_EQ(s.token.firmwareVersion.minor, 2);
           EXPECT_EQ(s.slot.hardwareVersion.major, 1);
         });
       }},
      {"SlotFlagsHex", "SlotFlags=0x7\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // The value 7 already contains CKF_TOKEN_PRESENT (1), so it comes back unchanged.
         expectOne(v, [](const SlotView& s) { EXPECT_EQ(s.slot.flags, 7u); });
       }},
      {"SlotFlagsGetTokenPresentAdded", "SlotFlags=0X4\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // The prefix may be 0X as well as 0x. The file gives 4 and the module adds
         // CKF_TOKEN_PRESENT: 4 | 1 = 5.
         expectOne(v, [](const SlotView& s) { EXPECT_EQ(s.slot.flags, 5u); });
       }},
      {"TokenFlagsOctal", "TokenFlags=010\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // A leading 0 selects octal, so 010 is 8. Token flags replace the default set and are not
         // merged with it.
         expectOne(v, [](const SlotView& s) { EXPECT_EQ(s.token.flags, 8u); });
       }},
      {"DecimalWithoutDigitsIsZero", "MaxPinLength=abc\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // Text without leading digits reads as 0, which differs from leaving the key out: that
         // would give kAll.
         expectOne(v, [](const SlotView& s) { EXPECT_EQ(s.token.ulMaxPinLen, 0u); });
       }},
      {"MinusOneIsUnlimited", "MaxSessionCount=-1\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // Converted to an unsigned CK_ULONG, -1 has all bits set, which is the value of
         // CK_UNAVAILABLE_INFORMATION.
         expectOne(v, [](const SlotView& s) { EXPECT_EQ(s.token.ulMaxSessionCount, kAll); });
       }},
      {"DecimalStopsAtFirstNonDigit", "MaxRwSessionCount=  12abc\nMinPinLength=+4\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           // Leading blanks are skipped and reading stops at 'a', so "  12abc" gives 12; the plus
           // sign in +4 is accepted too.
           EXPECT_EQ(s.token.ulMaxRwSessionCount, 12u);
           EXPECT_EQ(s.token.ulMinPinLen, 4u);
           // MaxRwSessionCount must not spill over into the similarly named MaxSessionCount.
           EXPECT_EQ(s.token.ulMaxSessionCount, kAll);
         });
       }},
      {"BlanksAroundEqualsMakeAnotherKey", "Label = Spaced\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"RerivaveZadadezar"}); }},
      {"KeysAreCaseSensitive", "label=lower\nLABEL=upper\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"RerivaveZadadezar"}); }},
      {"LeadingWhiteSpaceOfValueDropped", "Label= \t  Lead\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"Lead"}); }},
      {"TrailingWhiteSpaceOfValueKept", "Label=Trail\t\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"Trail\t"}); }},
      {"ValueMayHoldEquals", "Label=a=b\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"a=b"}); }},
      {"EmptyValueIsAllBlanks", "Label=\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {""}); }},
      {"LastOccurrenceWins", "Label=First\nLabel=Second\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"Second"}); }},
      {"TextFieldsCutToWidth",
       "Description=" + std::string(70, 'd') + "\nManufacturer=" + std::string(40, 'm') +
           "\nLabel=" + std::string(40, 'l') + "\nModel=" + std::string(20, 'o') +
           "\nSerialNumber=" + std::string(20, 's') + "\n",
       CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           // Over-long text is cut to the width of its field, 70 characters to 64 here, with no
           // room kept for a terminator.
           EXPECT_EQ(field(s.slot.slotDescription), std::string(64, 'd'));
           EXPECT_EQ(field(s.slot.manufacturerID), std::string(32, 'm'));
           // One Manufacturer line fills the field in both the slot and the token record.
           EXPECT_EQ(field(s.token.manufacturerID), std::string(32, 'm'));
           EXPECT_EQ(field(s.token.label), std::string(32, 'l'));
           EXPECT_EQ(field(s.token.model), std::string(16, 'o'));
           EXPECT_EQ(field(s.token.serialNumber), std::string(16, 's'));
         });
       }},
      {"TextFieldsPadded", "Description=Vault\nManufacturer=ACME\nModel=M1\nSerialNumber=42\n",
       CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           EXPECT_EQ(field(s.slot.slotDescription), padded("Vault", 64));
           EXPECT_EQ(field(s.slot.manufacturerID), padded("ACME", 32));
           EXPECT_EQ(field(s.token.manufacturerID), padded("ACME", 32));
           EXPECT_EQ(field(s.token.model), padded("M1", 16));
           EXPECT_EQ(field(s.token.serialNumber), padded("42", 16));
           EXPECT_EQ(field(s.token.utcTime), std::string(16, '0'));
           EXPECT_EQ(s.token.ulTotalPrivateMemory, kAll);
         });
       }},
      {"KryptoFalseKeepsFactory", "Krypto=false\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectOne(v, [](const SlotView& s) {
           EXPECT_EQ(s.slot.flags, CKF_TOKEN_PRESENT);
           // Masks out the one flag of interest, so the other token flags do not affect this case.
           EXPECT_EQ(s.token.flags & CKF_RNG, CKF_RNG);
         });
       }},
      {"KryptoZeroWithTrailingBlankKeepsFactory", "Krypto=0 \n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // White space at the end of a value is kept, so the value is "0 " and not "0", and the
         // token stays present.
         expectOne(v, [](const SlotView& s) { EXPECT_EQ(s.slot.flags, CKF_TOKEN_PRESENT); });
       }},
      {"KryptoZeroMakesTokenAbsent", "Krypto=0\nSlotFlags=0x4\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         ASSERT_EQ(v.size(), 1u);
         expectAbsent(v[0]);
         // With the token absent, CKF_TOKEN_PRESENT is not added to the configured flags: 4 stays
         // 4, where the same flags with a present token give 5.
         EXPECT_EQ(v[0].slot.flags, 4u);
       }},
      {"KryptoCannotBeSetAgain", "Krypto=0\nKrypto=1\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         ASSERT_EQ(v.size(), 1u);
         // An exception to the last occurrence winning: once Krypto=0 is seen, a later Krypto=1 in
         // the same record does not bring the token back.
         expectAbsent(v[0]);
       }},
      {"NoFinalLineFeed", "Label=NoNewline", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"NoNewline"}); }},
      {"CarriageReturnNotPartOfLine", "Label=One\r\n\r\nLabel=Two\r\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // The "\r\n" in the middle must count as an empty line; otherwise both labels would fall
         // into one record and a single slot "Two" would remain.
         expectLabels(v, {"One", "Two"});
       }},
      {"CommentLineSkipped", "#Label=Commented\nSerialNumber=7\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         expectLabels(v, {"RerivaveZadadezar"});
         // The label check above does not stop this lambda when it fails, so v[0] is read just
         // when it exists.
         if (v.size() == 1) {
           EXPECT_EQ(field(v[0].token.serialNumber), padded("7", 16));
         }
       }},
      {"BlankBeforeHashIsNotAComment", " #Label=X\n", CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"RerivaveZadadezar"}); }},
      {"OnlyComments", "# one\n#Label=Two\n\n# three\n", CKR_GENERAL_ERROR,
       [](const std::vector<SlotView>& v) { EXPECT_TRUE(v.empty()); }},
      {"EmptyFile", "", CKR_GENERAL_ERROR,
       [](const std::vector<SlotView>& v) { EXPECT_TRUE(v.empty()); }},
      {"LinesWithoutEqualsOnly", "just text\nmore text\n", CKR_GENERAL_ERROR,
       [](const std::vector<SlotView>& v) { EXPECT_TRUE(v.empty()); }},
      {"ThreeEmptyLinesBetweenRecords", "Label=A\n\n\n\nLabel=B\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // A run of empty lines separates records once; it does not create default slots in
         // between.
         expectLabels(v, {"A", "B"});
       }},
      {"CommentOnlyRecordBetweenRecords", "Label=A\n\n# nothing\n\nLabel=B\n\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         // A block holding just a comment yields no slot, and neither does the empty line at the
         // end of the file.
         expectLabels(v, {"A", "B"});
       }},
      {"ThreeRecords", "Label=A\n\nLabel=B\nKrypto=0\n\nLabel=C\n", CKR_OK,
       [](const std::vector<SlotView>& v) {
         ASSERT_EQ(v.size(), 3u);
         EXPECT_EQ(labelOf(v[0]), padded("A", 32));
         // The absent token in the middle keeps its place in the slot list, so the third record
         // remains at index 2.
         expectAbsent(v[1]);
         EXPECT_EQ(labelOf(v[2]), padded("C", 32));
       }},
      // What a line longer than the reader's limit does to the rest of the
      // file is open; the record before it must survive and nothing may hang
      // or overrun.
      {"LongLinesAfterARecord",
       "Label=First\n\nLabel=" + longLine + "\nDescription=" + longLine + "\n" + longLine +
           "\n\nLabel=Third\n",
       CKR_OK,
       [](const std::vector<SlotView>& v) {
         // At least one slot is required and no upper bound is set, because the number of records
         // after the long lines is left open.
         ASSERT_GE(v.size(), 1u);
         EXPECT_EQ(labelOf(v[0]), padded("First", 32));
       }},
      {"GarbageAfterARecord", "Label=First\n\n" + garbage, CKR_OK,
       [](const std::vector<SlotView>& v) {
         ASSERT_GE(v.size(), 1u);
         EXPECT_EQ(labelOf(v[0]), padded("First", 32));
       }},
      {"LongLineWithoutLineFeed", "Label=First\n\n" + std::string(100000, '='), CKR_OK,
       [](const std::vector<SlotView>& v) {
         ASSERT_GE(v.size(), 1u);
         EXPECT_EQ(labelOf(v[0]), padded("First", 32));
       }},
      {"LargestFileAccepted", withFillerLines("Label=Big\n", kMaxConfigFileSize), CKR_OK,
       [](const std::vector<SlotView>& v) { expectLabels(v, {"Big"}); }},
      // Refused whole, as a file that cannot be opened is.
      {"FileOverTheSizeBound", withFillerLines("Label=Big\n", kMaxConfigFileSize + 1),
       CKR_GENERAL_ERROR, [](const std::vector<SlotView>& v) { EXPECT_TRUE(v.empty()); }},
  };
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// ConfigCase. It makes failure messages show the case name instead of the raw bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Adds the table row as a parameter to the module fixture, so every row runs as a test of its own
// with a fresh fixture object.
class ConfigFileTest : public ModuleTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFileTest, SlotsReportTheFile) {
  const ConfigCase& c = GetParam();
  writeTokenInfo(c.content);
  // This does not stop the test on a mismatch, so the row's check still runs and can show which
  // slots resulted.
  EXPECT_RV(c.initRv, f->C_Initialize(nullptr));
  auto views = slotViews();
  c.check(views);
  // Identifiers of one initialisation are consecutive in file order.
  for (size_t i = 1; i < views.size(); ++i) EXPECT_EQ(views[i].id, views[0].id + i);
}

INSTANTIATE_TEST_SUITE_P(TokenInfoFile, ConfigFileTest, ::testing::ValuesIn(configCases()),
                         [](const ::testing::TestParamInfo<ConfigCase>& info) {
                           // Replaces the numeric suffix GoogleTest would use, so a case can be
                           // picked by name with a test filter.
                           return std::string(info.param.name);
                         });

// Fixture for the tests that need several initialisations, environment changes or real token
// files; they share its helpers, not state.
class ConfigTest : public ModuleTest {};

TEST_F(ConfigTest, DefaultSlotWithoutFile) {
  initialize();
  // No token-information file is written here. A missing file gives the default slot, whereas an
  // existing but empty one makes C_Initialize fail.
  auto views = slotViews();
  ASSERT_EQ(views.size(), 1u);
  expectDefaults(views[0]);
  CK_ULONG count = 0;
  // A null list asks just for the count, and CK_TRUE limits it to slots with a token present, so
  // the default slot must count as one.
  EXPECT_RV(CKR_OK, f->C_GetSlotList(CK_TRUE, nullptr, &count));
  EXPECT_EQ(count, 1u);
}

TEST_F(ConfigTest, FileNamedByEnvironment) {
  ScopedEnv name("QRN_P11_TOKINFO", "slots.conf");
  // A decoy under the default name: if the variable were ignored, the label would be "Ignored".
  writeTokenInfo("Label=Ignored\n");
  writeFile(inHome("slots.conf"), "Label=Named\n");
  initialize();
  expectLabels(slotViews(), {"Named"});
}

TEST_F(ConfigTest, NamedFileMissingGivesDefaultSlot) {
  ScopedEnv name("QRN_P11_TOKINFO", "absent.conf");
  writeTokenInfo("Label=Ignored\n");
  initialize();
  // When the named file is missing, the module must go to the built-in slot and not back to the
  // tokeninfo file, which exists here.
  expectLabels(slotViews(), {"RerivaveZadadezar"});
}

// The file exists, so there is no default slot; it cannot be read as a file,
// and a FIFO must be refused at once rather than wait for a writer.
TEST_F(ConfigTest, FileThatCannotBeReadFailsInitialize) {
  const std::string path = inHome("tokeninfo");
  for (const NonRegularFile& file : nonRegularFiles()) {
    SCOPED_TRACE(file.name);
    file.make(path);
    // Starts as CKR_OK, so the CKR_GENERAL_ERROR check below can pass just when C_Initialize has
    // returned and stored its result.
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(returnsWithoutAWriter(path, [&] { rv = f->C_Initialize(nullptr); }))
        << "C_Initialize waited on the " << file.name;
    EXPECT_RV(CKR_GENERAL_ERROR, rv);
    EXPECT_TRUE(slotList().empty());
    // C_Finalize succeeds even after a failed C_Initialize, and the next kind of file then starts
    // from a clean state.
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
    // Every kind is made at the same path, so it has to be free again before the next round.
    removeFile(path);
  }
}

TEST_F(ConfigTest, FinalizeAndInitializeGiveNewIdentifiers) {
  writeTokenInfo("Label=A\n\nLabel=B\n");
  initialize();
  auto first = slotList();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1], first[0] + 1);
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  EXPECT_TRUE(slotList().empty());
  CK_SLOT_INFO info;
  // After C_Finalize an old identifier is reported as an invalid slot.
  EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(first[0], &info));

  initialize();
  auto second = slotList();
  ASSERT_EQ(second.size(), 2u);
  // Numbering goes on across initialisations: if the first run gave n and n+1, the second gives
  // n+2 and n+3. A stale identifier therefore cannot hit a new slot.
  EXPECT_EQ(second[0], first[1] + 1);
  EXPECT_EQ(second[1], first[1] + 2);
  EXPECT_RV(CKR_SLOT_ID_INVALID, f->C_GetSlotInfo(first[1], &info));
}

TEST_F(ConfigTest, FailedInitializeLeavesNothingBehind) {
  writeTokenInfo("# nothing here\n");
  EXPECT_RV(CKR_GENERAL_ERROR, f->C_Initialize(nullptr));
  EXPECT_TRUE(slotList().empty());
  // The failed attempt is closed first, so that the next C_Initialize reads the file anew.
  EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  writeTokenInfo("Label=Repaired\n");
  initialize();
  expectLabels(slotViews(), {"Repaired"});
}

TEST_F(ConfigTest, SecondInitializeDoesNotRereadTheFile) {
  writeTokenInfo("Label=First\n");
  initialize();
  auto before = slotList();
  writeTokenInfo("Label=Changed\n\nLabel=Added\n");
  // A second C_Initialize without C_Finalize returns CKR_OK and leaves the slots alone,
  // identifiers included, although the file now describes two other records.
  EXPECT_RV(CKR_OK, f->C_Initialize(nullptr));
  EXPECT_EQ(slotList(), before);
  expectLabels(slotViews(), {"First"});
}

// The home directory is read again at every C_Initialize for the configured
// names; the default token file path was fixed when the module was loaded.
TEST_F(ConfigTest, HomeReadAtInitializeForConfiguredNames) {
  TempDir other;
  ScopedEnv home("VIRARAPKCS11DRIVER_HOME", other.path());
  writeFile(other.file("tokeninfo"), "Label=Elsewhere\n");
  // A second file in the home directory of load time; its label would show up if the changed
  // variable were not read again.
  writeTokenInfo("Label=LoadHome\n");
  initialize();
  expectLabels(slotViews(), {"Elsewhere"});
}

TEST_F(ConfigTest, DefaultTokenFileFixedAtLoad) {
  TempDir other;
  ScopedEnv home("VIRARAPKCS11DRIVER_HOME", other.path());
  // The token file goes to the home directory of load time, while the variable already points to
  // the other, empty directory. The login below succeeds just if the module opens the former.
  createToken("qrncmspkcs11.tok", "LoadTimeHome", "pin-at-load-home");
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE s = openSession(slot);
  EXPECT_RV(CKR_OK, login(s, CKU_USER, "pin-at-load-home"));
  EXPECT_EQ(field(tokenInfo(slot).label), padded("LoadTimeHome", 32));
}

TEST_F(ConfigTest, HomeUnsetMeansCurrentDirectory) {
  TempDir cwd;
  writeFile(cwd.file("tokeninfo"), "Label=CurrentDir\n");
  writeTokenInfo("Label=LoadHome\n");
  // Declared after cwd and so destroyed before it: the working directory is left before the
  // TempDir object goes away.
  ScopedCwd inside(cwd.path());
  ScopedEnv home("VIRARAPKCS11DRIVER_HOME", std::nullopt);
  initialize();
  expectLabels(slotViews(), {"CurrentDir"});
}

// Which key database each slot opens: its KDB line, else QRN_P11_TOKEN_FILE,
// else the default token file; all relative to the home directory.
TEST_F(ConfigTest, TokenFileOfEachSlot) {
  createToken("pay.kdb", "PayDB", "pin-pay");
  createToken("sub/env.tok", "EnvDB", "pin-env");
  // Set while both records are read, which shows that a KDB line takes precedence over the
  // variable for the first slot.
  ScopedEnv tokenFile("QRN_P11_TOKEN_FILE", "sub/env.tok");
  writeTokenInfo("Label=Pay\nKDB=pay.kdb\n\nLabel=Env\n");
  initialize();
  auto ids = slotList();
  ASSERT_EQ(ids.size(), 2u);
  CK_SESSION_HANDLE pay = openSession(ids[0]);
  CK_SESSION_HANDLE env = openSession(ids[1]);
  // Each slot must refuse the other database's PIN before accepting its own, which proves that the
  // two slots opened different files.
  EXPECT_RV(CKR_PIN_INCORRECT, login(pay, CKU_USER, "pin-env"));
  EXPECT_RV(CKR_OK, login(pay, CKU_USER, "pin-pay"));
  EXPECT_RV(CKR_PIN_INCORRECT, login(env, CKU_USER, "pin-pay"));
  EXPECT_RV(CKR_OK, login(env, CKU_USER, "pin-env"));
  // The label stored in the token file replaces the configured one: "PayDB" and not "Pay".
  EXPECT_EQ(field(tokenInfo(ids[0]).label), padded("PayDB", 32));
  EXPECT_EQ(field(tokenInfo(ids[1]).label), padded("EnvDB", 32));
}

TEST_F(ConfigTest, DefaultSlotUsesTokenFileVariable) {
  createToken("qrncmspkcs11.tok", "DefaultDB", "pin-default");
  createToken("chosen.tok", "ChosenDB", "pin-chosen");
  {
    ScopedEnv tokenFile("QRN_P11_TOKEN_FILE", "chosen.tok");
    CK_SLOT_ID slot = initializeSingleSlot();
    CK_SESSION_HANDLE s = openSession(slot);
    EXPECT_RV(CKR_OK, login(s, CKU_USER, "pin-chosen"));
    EXPECT_EQ(field(tokenInfo(slot).label), padded("ChosenDB", 32));
    // Needed before the second half, because the token file is chosen at initialisation; the
    // closing brace then ends the variable's scope.
    EXPECT_RV(CKR_OK, f->C_Finalize(nullptr));
  }
  // An empty value is ignored.
  ScopedEnv empty("QRN_P11_TOKEN_FILE", "");
  CK_SLOT_ID slot = initializeSingleSlot();
  CK_SESSION_HANDLE s = openSession(slot);
  EXPECT_RV(CKR_OK, login(s, CKU_USER, "pin-default"));
  EXPECT_EQ(field(tokenInfo(slot).label), padded("DefaultDB", 32));
}

// A record whose token file cannot be used must not spoil the others.
TEST_F(ConfigTest, UnusableTokenFileOfSecondRecord) {
  createToken("good.tok", "GoodDB", "pin-good");
  // A directory stands where the second record expects its token file, so the path exists but
  // cannot be opened as a database.
  std::filesystem::create_directory(inHome("dir.tok"));
  writeTokenInfo("Label=Good\nKDB=good.tok\n\nLabel=Bad\nKDB=dir.tok\n");
  ASSERT_RV(CKR_OK, f->C_Initialize(nullptr));
  auto ids = slotList();
  ASSERT_GE(ids.size(), 1u);
  // Whether the bad record gets a slot is left open; one or two slots are both accepted, but the
  // good one must come first.
  ASSERT_LE(ids.size(), 2u);
  CK_SESSION_HANDLE good = openSession(ids[0]);
  EXPECT_RV(CKR_OK, login(good, CKU_USER, "pin-good"));
  if (ids.size() == 2) {
    CK_SESSION_HANDLE bad = openSession(ids[1]);
    // If the second slot exists, it must refuse the good PIN, so it cannot have ended up on the
    // first record's database.
    EXPECT_RV(CKR_PIN_INCORRECT, login(bad, CKU_USER, "pin-good"));
  }
}

}  // namespace
}  // namespace qrntest

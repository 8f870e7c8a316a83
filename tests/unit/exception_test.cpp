// The driver exception's rendering: the return-code names of the 2.0 list,
// the multi-line report and the one-line trace record.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/qrntrace.h"
#include "common/pkcs11driverexception.h"
#include "common/pkcs11driverhandlegenerator.h"
#include "qrntestplatform.h"

using namespace PKCS11Driver;

// Codes outside the list all share one fallback name instead of failing: 0x7 and 0x111 yield the
// same text as 0x80000000. A code added to the lookup must leave those rows unchanged.
TEST(ReturnCodeName, NamesTheTwoZeroListAndNothingElse) {
  const struct {
    CK_RV code;
    const char* name;
  } cases[] = {
      {0x0, "CKR_OK"},
      {0x54, "CKR_FUNCTION_NOT_SUPPORTED"},
      {0x150, "CKR_BUFFER_TOO_SMALL"},
      {0x100, "CKR_USER_ALREADY_LOGGED_IN"},
      {0x141, "CKR_INSERTION_CALLBACK_NOT_SUPPORTED"},
      {0x180, "CKR_STATE_UNSAVEABLE"},
      {0x4, "CKR_VENDOR_DEFINED"},
      {0x7, "CKR_VENDOR_DEFINED"},  // CKR_ARGUMENTS_BAD is not 2.0
      {0x111, "CKR_VENDOR_DEFINED"},
      {0x181, "CKR_VENDOR_DEFINED"},
      {0x190, "CKR_VENDOR_DEFINED"},
      {0x80000000, "CKR_VENDOR_DEFINED"},
  };
  for (const auto& c : cases) EXPECT_EQ(returnCodeName(c.code), c.name) << std::hex << c.code;
}

TEST(PKCS11DriverException, KindAndReport) {
  const PKCS11DriverException plain("pkcs11driverworld.cpp", 557, CKR_SLOT_ID_INVALID);
  EXPECT_TRUE(plain.isKindOf("PKCS11DriverException"));
  EXPECT_TRUE(plain.isKindOf("QRNException"));
  EXPECT_FALSE(plain.isKindOf("QRNASNException"));
  EXPECT_EQ(plain.getReturnValue(), CKR_SLOT_ID_INVALID);

  // display writes to whatever stream it is given, so a string stream captures the report for
  // checking line by line.
  std::ostringstream report;
  plain.display(report);
  const std::string text = report.str();
  // rfind with position 0 can match only at the very start, so nothing may precede this line in
  // the report.
  EXPECT_EQ(text.rfind("EXCEPTION  PKCS11DriverException\n", 0), 0u) << text;
  EXPECT_NE(text.find("WHAT       CKR_SLOT_ID_INVALID\n"), std::string::npos);
  EXPECT_NE(text.find("WHERE      pkcs11driverworld.cpp [557]\n"), std::string::npos);
  // Only the label is checked, because the time after it differs from run to run.
  EXPECT_NE(text.find("WHEN       "), std::string::npos);
  // Without a message the line is left out entirely, not printed empty.
  EXPECT_EQ(text.find("WHY"), std::string::npos);

  const PKCS11DriverException withMessage("w.cpp", 443, CKR_FUNCTION_FAILED,
                                          "Failed to create a slot");
  std::ostringstream report2;
  withMessage.display(report2);
  EXPECT_NE(report2.str().find("WHY        Failed to create a slot\n"), std::string::npos);
}

TEST(PKCS11DriverException, OneLineTraceRecord) {
  const qrntest::TempDir dir("qrn-trace");
  const std::string path = dir.file("trace");
  {
    // The inner block destroys the trace before the file is opened for reading, so the check does
    // not depend on when records are flushed.
    QRNTrace trace(path, 0xFFFFFFFFu);
    PKCS11DriverException("f.cpp", 12, CKR_OBJECT_HANDLE_INVALID).traceSummary(0x200, &trace);
    PKCS11DriverException("g.cpp", 13, CKR_FUNCTION_FAILED, "why").traceSummary(0x200, &trace);
  }
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_NE(first.find("PKCS11DriverException(CKR_OBJECT_HANDLE_INVALID), in f.cpp[12]"),
            std::string::npos)
      << first;
  // The colon and two spaces introduce the message, so a record without one must end without a
  // dangling separator.
  EXPECT_EQ(first.find(":  "), std::string::npos) << first;
  EXPECT_NE(second.find("PKCS11DriverException(CKR_FUNCTION_FAILED), in g.cpp[13]:  why"),
            std::string::npos)
      << second;
}

TEST(HandleGenerator, RefusesOnceHandlesNoLongerFit) {
  HandleGenerator generator;
  EXPECT_EQ(generator.next(), 1u);
  EXPECT_EQ(generator.next(), 2u);
  // The value set here is the next one handed out, so the largest handle itself is still issued
  // and only the call after it fails.
  generator.setForTest(HandleGenerator::kLargest);
  EXPECT_EQ(generator.next(), HandleGenerator::kLargest);
  // The second round shows that a refusal is lasting: a failed call must not wrap the counter
  // round to handles already issued.
  for (int i = 0; i < 2; ++i) {
    try {
      generator.next();
      FAIL() << "issued a handle beyond 32 bits";
    } catch (const PKCS11DriverException& e) {
      EXPECT_EQ(e.getReturnValue(), CKR_DEVICE_MEMORY);
    }
  }
  generator.setForTest(HandleGenerator::kReserved);
  EXPECT_THROW(generator.next(), PKCS11DriverException);
  // The refused call left the counter where it was.
  EXPECT_EQ(generator.peek(), HandleGenerator::kReserved);
}

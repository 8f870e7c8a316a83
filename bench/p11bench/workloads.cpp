#include "workloads.h"

#include <exception>
#include <functional>
#include <iostream>

#include "errors.h"

namespace p11bench {
namespace {

constexpr size_t kSearchSizes[] = {100, 1000, 10000};

struct Plan {
  Workload workload;
  std::function<Op(ModuleSide&)> module;
  std::function<Op()> openssl;  // empty: no counterpart
};

// The plans of the table's rows; the OpenSSL ones use *o.
std::vector<Plan> allPlans(OpensslSide* o) {
  std::vector<Plan> plans = {
      {{"RSA-2048 sign CKM_SHA1_RSA_PKCS, 32 B", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_SHA1_RSA_PKCS); },
       [o] { return o->digestSign(true); }},
      {{"RSA-2048 sign CKM_RSA_PKCS, 35 B DigestInfo", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_RSA_PKCS); },
       [o] { return o->pkeySign(true); }},
      {{"ECDSA P-256 sign CKM_ECDSA_SHA256, 32 B", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_ECDSA_SHA256); },
       [o] { return o->digestSign(false); }},
      // For modules without the hashing mechanism (SoftHSM2 2.6).
      {{"ECDSA P-256 sign CKM_ECDSA, 32 B SHA-256 hash", Unit::Signatures},
       [](ModuleSide& m) { return m.sign(CKM_ECDSA); },
       [o] { return o->pkeySign(false); }},
      {{"RSA-2048 key-pair generation", Unit::Keys},
       [](ModuleSide& m) { return m.rsaKeygen(); },
       [] { return OpensslSide::rsaKeygen(); }},
      {{"AES-128-CBC-PAD encrypt 1 MiB, 1 part", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.aesEncrypt(kBulkBytes); },
       [o] { return o->aesEncrypt(kBulkBytes); }},
      {{"AES-128-CBC-PAD encrypt 1 MiB, 16 x 64 KiB", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.aesEncrypt(kPartBytes); },
       [o] { return o->aesEncrypt(kPartBytes); }},
      {{"AES-256-GCM encrypt 1 MiB, 1 part", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.gcmEncrypt(); },
       [o] { return o->gcmEncrypt(); }},
      {{"SHA-256 digest 1 MiB", Unit::Megabytes, double(kBulkBytes)},
       [](ModuleSide& m) { return m.sha256(); },
       [o] { return o->sha256(); }},
  };
  for (size_t n : kSearchSizes) {
    plans.push_back({{"object search among " + std::to_string(n) + " objects", Unit::MsPerSearch},
                     [n](ModuleSide& m) { return m.search(n); },
                     {}});
  }
  plans.push_back({{"C_GenerateRandom 32 B", Unit::Calls},
                   [](ModuleSide& m) { return m.random(32); },
                   [] { return OpensslSide::random(32); }});
  plans.push_back({{"HMAC-SHA256 sign 64 B, C_SignInit + C_Sign per call", Unit::Calls},
                   [](ModuleSide& m) { return m.hmacSha256(); },
                   [o] { return o->hmacSha256(); }});
  plans.push_back({{"C_GetAttributeValue CKA_LABEL of a token object", Unit::Calls},
                   [](ModuleSide& m) { return m.tokenLabel(); },
                   {}});
  plans.push_back({{"search finding one token object (init, find, final)", Unit::MsPerSearch},
                   [](ModuleSide& m) { return m.findTokenObject(); },
                   {}});
  return plans;
}

Cell runCell(const Workload& w, const std::string& who, const std::function<Op()>& make,
             const Timing& timing, std::vector<std::string>& notes) {
  Cell c;
  std::cerr << "p11bench: " << w.title << ": " << who << " ... " << std::flush;
  try {
    const Op op = make();
    c.throughput = measure(op, timing);
    c.measured = true;
    std::cerr << sig3(shown(w, c.throughput)) << " " << unitName(w.unit) << "\n";
  } catch (const CkError& e) {
    c.error = rvName(e.rv());
    notes.push_back(who + ": " + w.title + ": " + e.what());
    std::cerr << e.what() << "\n";
  } catch (const std::exception& e) {
    c.error = "error";
    notes.push_back(who + ": " + w.title + ": " + e.what());
    std::cerr << e.what() << "\n";
  }
  return c;
}

}  // namespace

std::vector<Row> runWorkloads(ModuleSide& a, OpensslSide& openssl, ModuleSide* b,
                              const Timing& timing, const std::string& only,
                              std::vector<std::string>& notes) {
  std::vector<Row> rows;
  for (const Plan& p : allPlans(&openssl)) {
    if (p.workload.title.find(only) == std::string::npos) continue;
    Row r{p.workload, {}, {}, {}};
    r.module = runCell(
        p.workload, a.name(), [&] { return p.module(a); }, timing, notes);
    if (p.openssl) {
      r.openssl = runCell(p.workload, "OpenSSL", p.openssl, timing, notes);
    } else {
      r.openssl.absent = true;
    }
    if (b)
      r.compare = runCell(
          p.workload, b->name(), [&] { return p.module(*b); }, timing, notes);
    rows.push_back(r);
  }
  return rows;
}

}  // namespace p11bench

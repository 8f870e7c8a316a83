/*
 * Measures how signing scales with the number of threads and prints one table of the results. For
 * each line and thread count, runThreadTable passes measureThreads a factory, either
 * ModuleThreads::make or the function from opensslThreads, which yields one signing operation per
 * thread with its own session or context. measureThreads starts the threads together and returns
 * their joint rate, and cell turns that rate, or the exception that prevented it, into text. Rows
 * are collected first, so the table reaches standard output in one piece after all measuring.
 */
#include "threads.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "errors.h"
#include "module_side.h"
#include "report.h"

namespace p11bench {
namespace {

using Clock = std::chrono::steady_clock;

// The rate of all n threads together: each runs its own op (made by make
// for it, before any starts) until the time is up. Median of timing.runs.
double measureThreads(int n, const std::function<Op(int)>& make, const Timing& timing) {
  // The factory is called from this thread alone, one index after the other, so factories may fill
  // shared vectors or create a shared key on the first call without a lock.
  std::vector<Op> ops;
  for (int i = 0; i < n; ++i) ops.push_back(make(i));
  // An exception that leaves a std::thread ends the program, while one thrown here reaches cell
  // and becomes the cell's text.
  for (const Op& op : ops) op();  // each once: any failure shows here
  std::vector<double> rates;
  for (int r = 0; r < timing.runs; ++r) {
    std::atomic<bool> go{false};
    std::atomic<long> total{0};
    std::vector<std::thread> threads;
    const auto length =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timing.seconds));
    for (int i = 0; i < n; ++i) {
      // i is copied because the loop changes it. The rest is captured by reference, which holds
      // because all threads are joined before the run's variables go.
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        // Each thread counts its time from when it sees go. The loop body runs at least once, and
        // the count stays local until the end so that the threads don't contend for total.
        const auto until = Clock::now() + length;
        long count = 0;
        do {
          ops[i]();
          ++count;
        } while (Clock::now() < until);
        total += count;
      });
    }
    // Read before go is set, so no operation starts outside the measured time. The end is taken
    // after the last join and includes operations that overran: 2000 operations in 1.25 s give
    // 1600 per second.
    const auto start = Clock::now();
    go = true;
    for (auto& t : threads) t.join();
    rates.push_back(static_cast<double>(total) /
                    std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(rates.begin(), rates.end());
  // Needs timing.runs of at least 1. Five runs give the third rate in order, four the upper of the
  // middle two.
  return rates[rates.size() / 2];
}

struct SessionKey {
  CK_OBJECT_HANDLE pub = CK_INVALID_HANDLE, priv = CK_INVALID_HANDLE;
};

SessionKey generateKey(Module& m, CK_SESSION_HANDLE s, bool rsa, bool tokenKeys) {
  SessionKey k;
  ck(generateSigningPair(m, s, rsa, tokenKeys, k.pub, k.priv), "C_GenerateKeyPair");
  return k;
}

// A module's sessions and keys for one table cell; closed when done (the
// session objects go with their sessions).
class ModuleThreads {
 public:
  ModuleThreads(Module& m, const Inputs& in, bool rsa, bool ownKeys, bool tokenKeys)
      : m_(m), in_(in), rsa_(rsa), ownKeys_(ownKeys), tokenKeys_(tokenKeys) {}
  ~ModuleThreads() {
    // Token keys outlive their sessions: destroyed here.
    if (!sessions_.empty()) {
      // Must come before the sessions close, since destroying an object needs an open one. Results
      // are ignored here, as a destructor should not throw.
      for (const SessionKey& k : keys_) {
        m_.f().C_DestroyObject(sessions_.front(), k.priv);
        m_.f().C_DestroyObject(sessions_.front(), k.pub);
      }
    }
    for (CK_SESSION_HANDLE s : sessions_) m_.f().C_CloseSession(s);
  }
  // A copy would destroy the same keys and close the same sessions a second time.
  ModuleThreads(const ModuleThreads&) = delete;
  ModuleThreads& operator=(const ModuleThreads&) = delete;

  Op make(int) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ck(m_.f().C_OpenSession(m_.slot(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
       "C_OpenSession");
    // Recorded before the key is made, so that the destructor closes the session even if key
    // generation throws.
    sessions_.push_back(s);
    CK_OBJECT_HANDLE key;
    // With a shared key only the first call generates one. Later threads use its handle from their
    // own sessions, which works because an application's sessions on a token share their objects;
    // the first session must stay open for it.
    if (ownKeys_ || keys_.empty()) keys_.push_back(generateKey(m_, s, rsa_, tokenKeys_));
    key = keys_.back().priv;
    // The operation holds plain pointers to the module's functions and the message, so it must not
    // outlive either of them or this object's sessions.
    CK_FUNCTION_LIST* f = &m_.f();
    const CK_MECHANISM_TYPE type = rsa_ ? CKM_SHA1_RSA_PKCS : CKM_ECDSA_SHA256;
    const Bytes* data = &in_.message;
    // Large enough for both kinds: an RSA-2048 signature has 256 bytes, a P-256 one from Cryptoki
    // 64. Each operation has its own buffer, so threads never write to the same one.
    auto sig = std::make_shared<Bytes>(512);
    return [f, s, key, type, data, sig] {
      CK_MECHANISM mech{type, nullptr, 0};
      ck(f->C_SignInit(s, &mech, key), "C_SignInit");
      // C_Sign overwrites n with the signature's length, so the buffer size is set again for each
      // call.
      CK_ULONG n = sig->size();
      ck(f->C_Sign(s, const_cast<CK_BYTE_PTR>(data->data()), data->size(), sig->data(), &n),
         "C_Sign");
    };
  }

 private:
  Module& m_;
  const Inputs& in_;
  bool rsa_, ownKeys_, tokenKeys_;
  std::vector<SessionKey> keys_;
  std::vector<CK_SESSION_HANDLE> sessions_;
};

using PKeyPtr = std::shared_ptr<EVP_PKEY>;

PKeyPtr opensslKey(bool rsa) {
  // The cast matters: the function is variadic and reads the RSA size as a size_t.
  EVP_PKEY* k = rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) throw std::runtime_error("OpenSSL key generation failed");
  return PKeyPtr(k, EVP_PKEY_free);
}

// OpenSSL signing the same message with EVP_DigestSign, one context per
// thread.
std::function<Op(int)> opensslThreads(const Inputs& in, bool rsa, bool ownKeys) {
  // A pointer to a pointer, so that copies of the returned function share one slot. The first call
  // with ownKeys false fills it and later calls reuse that key.
  auto shared = std::make_shared<PKeyPtr>();
  return [&in, rsa, ownKeys, shared](int) -> Op {
    PKeyPtr key = ownKeys ? opensslKey(rsa) : (*shared ? *shared : (*shared = opensslKey(rsa)));
    const EVP_MD* md = rsa ? in.sha1.get() : in.sha256.get();
    auto ctx = std::shared_ptr<EVP_MD_CTX>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    auto sig = std::make_shared<Bytes>(512);
    return [key, md, ctx, sig, &in] {
      if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) {
        throw std::runtime_error("EVP_DigestSignInit failed");
      }
      size_t n = sig->size();
      if (EVP_DigestSign(ctx.get(), sig->data(), &n, in.message.data(), in.message.size()) != 1) {
        throw std::runtime_error("EVP_DigestSign failed");
      }
    };
  };
}

std::string cell(const std::function<double()>& run) {
  try {
    return sig3(run());
  } catch (const CkError& e) {
    return rvName(e.rv());
  } catch (const std::exception&) {
    return "error";
  }
}

}  // namespace

void runThreadTable(Module& a, const std::string& aName, Module* b, const std::string& bName,
                    const std::vector<int>& counts, const Timing& timing, const Inputs& in,
                    bool markdown, bool tokenKeys) {
  struct Line {
    std::string label;
    std::vector<std::string> cells;
  };
  std::vector<Line> lines;
  for (const bool rsa : {false, true}) {
    const std::string what = rsa ? "RSA-2048 CKM_SHA1_RSA_PKCS" : "ECDSA P-256 CKM_ECDSA_SHA256";
    for (const bool own : {false, true}) {
      const std::string keys = own ? ", a key per thread" : ", one key";
      auto moduleLine = [&](Module& m, const std::string& name) {
        Line line{what + keys + ": " + name, {}};
        for (int n : counts) {
          std::cerr << "p11bench: " << line.label << ", " << n << " threads ... " << std::flush;
          line.cells.push_back(cell([&] {
            // Built per cell: measureThreads drops its operations on return, then this object
            // releases their keys and sessions before the next thread count starts.
            ModuleThreads threads(m, in, rsa, own, tokenKeys);
            return measureThreads(
                n, [&](int i) { return threads.make(i); }, timing);
          }));
          std::cerr << line.cells.back() << "\n";
        }
        lines.push_back(line);
      };
      moduleLine(a, aName);
      Line line{what + keys + ": OpenSSL", {}};
      for (int n : counts) {
        line.cells.push_back(
            cell([&] { return measureThreads(n, opensslThreads(in, rsa, own), timing); }));
      }
      lines.push_back(line);
      if (b != nullptr) moduleLine(*b, bName);
    }
  }
  // The table: a row per line, a column per thread count (sign/s in all).
  std::string header = markdown ? "| signatures/s in all |" : "signatures/s in all";
  for (int n : counts) {
    header +=
        markdown ? " " + std::to_string(n) + " threads |" : "\t" + std::to_string(n) + " threads";
  }
  std::cout << header << "\n";
  if (markdown) {
    std::cout << "|---|";
    for (size_t i = 0; i < counts.size(); ++i) std::cout << "---:|";
    std::cout << "\n";
  }
  for (const Line& line : lines) {
    std::cout << (markdown ? "| " + line.label + " |" : line.label);
    for (const std::string& c : line.cells) std::cout << (markdown ? " " + c + " |" : "\t" + c);
    std::cout << "\n";
  }
}

}  // namespace p11bench

// Reading PEM sources (kdbpem.h).
#include "kdbpem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/qrnlibctx.h"
#include "kdbopenssl.h"
#include "kdbtool.h"

namespace kdbtool {
namespace {

// The length of the DER certificate at the start of der, 0 when there is
// none: how far OpenSSL's decoder reads.
size_t certificateLength(const QRNBuffer& der) {
  // Made in the module's context; on failure d2i frees it and clears x.
  X509* x = X509_new_ex(qrnLibCtx(), nullptr);
  const unsigned char* p = der.getValue();
  const bool decoded = x != nullptr && !der.isEmpty() &&
                       d2i_X509(&x, &p, static_cast<long>(der.getLength())) != nullptr;
  X509_free(x);
  ERR_clear_error();
  return decoded ? static_cast<size_t>(p - der.getValue()) : 0;
}

void addPemCertificate(Batch& batch, std::span<const uint8_t> block, const std::string& source,
                       bool trusted) {
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool read = bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!read) {
    OPENSSL_free(data);
    throw Failure{kExitFailed, "holds a PEM certificate that cannot be decoded" + opensslCause(),
                  source};
  }
  QRNBuffer der(data, static_cast<size_t>(length));
  OPENSSL_free(data);
  // A TRUSTED CERTIFICATE is the certificate followed by OpenSSL's trust
  // settings, which the token does not keep.
  if (trusted) der.resize(certificateLength(der));
  addCert(batch, std::move(der), source, {});
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

struct PemBlock {
  std::string name;
  std::span<const uint8_t> text;  // BEGIN line to END line
};

std::vector<PemBlock> pemBlocks(std::span<const uint8_t> bytes, const std::string& source) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto lineAt = [&](size_t pos, size_t& next) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    next = eol + 1;
    std::string_view line = text.substr(pos, eol - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    return line;
  };
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> blocks;
  for (size_t pos = 0; pos < text.size();) {
    size_t next = 0;
    const std::string_view line = lineAt(pos, next);
    if (line.rfind(kBegin, 0) != 0 || !endsWith(line, kDashes) ||
        line.size() <= kBegin.size() + kDashes.size()) {
      pos = next;
      continue;
    }
    std::string name(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    const std::string endLine = "-----END " + name + "-----";
    const size_t start = pos;
    size_t end = std::string_view::npos;
    for (pos = next; pos < text.size();) {
      if (lineAt(pos, next) == endLine) {
        end = std::min(next, text.size());
        break;
      }
      pos = next;
    }
    if (end == std::string_view::npos) {
      throw Failure{kExitFailed, "PEM block \"" + name + "\" has no END line", source};
    }
    blocks.push_back({std::move(name), bytes.subspan(start, end - start)});
    pos = end;
  }
  if (blocks.empty()) throw Failure{kExitFailed, "no PEM block found", source};
  return blocks;
}

// The bytes of a PEM block, in a sensitive buffer (a key block may hold a
// bare key); empty when the block cannot be decoded.
QRNBuffer pemContents(std::span<const uint8_t> block) {
  QRNBuffer der;
  der.setSensitiveData();
  BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
    der.assign(data, static_cast<size_t>(length));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, length > 0 ? static_cast<size_t>(length) : 0);
  ERR_clear_error();
  return der;
}

}  // namespace

void parsePem(std::span<const uint8_t> bytes, const std::string& source, SourcePassword& password,
              KdfBudget& budget, Batch& batch) {
  const std::vector<PemBlock> blocks = pemBlocks(bytes, source);
  // All encrypted keys are charged before the first one is decrypted.
  for (const PemBlock& block : blocks) {
    if (endsWith(block.name, "PRIVATE KEY")) {
      budget.chargeEncryptedKey(pemContents(block.text).get());
    }
  }
  for (const PemBlock& block : blocks) {
    const std::string& name = block.name;
    if (name == "CERTIFICATE" || name == "X509 CERTIFICATE") {
      addPemCertificate(batch, block.text, source, false);
    } else if (name == "TRUSTED CERTIFICATE") {
      addPemCertificate(batch, block.text, source, true);
    } else if (endsWith(name, "PRIVATE KEY")) {
      addKey(
          batch,
          decodeKey(block.text, "PEM", source, password, "holds a private key that cannot be read"),
          source, {});
    } else if (endsWith(name, " PARAMETERS")) {
      // Key parameters (openssl ecparam -genkey writes them before the key).
    } else {
      throw Failure{kExitFailed,
                    "PEM block \"" + name + "\" is neither a certificate nor a private key",
                    source};
    }
  }
}

}  // namespace kdbtool

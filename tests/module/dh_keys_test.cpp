// Diffie-Hellman keys and domain-parameter objects on a modern slot,
// through the entry points: two token pairs of a domain the token generated
// and of one OpenSSL names agree with each other and with OpenSSL's own
// derivation from the other side, for the whole secret and cut to a key's
// length; keys made of OpenSSL's numbers agree as well; new DH and DSA
// domains have the size asked for, and a DSA domain gives a key pair whose
// signature OpenSSL verifies; domains by template are checked, read,
// searched and copied, and keep their numbers; token domains and key pairs
// come back after a restart (a public domain before the login too);
// refusals create nothing. A classic slot offers none of it.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>

#include "crypto_support.h"

namespace qrntest {
namespace {

using BnPtr = QRNOsslPtr<BIGNUM, BN_clear_free>;
using PkeyCtxPtr = QRNOsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

struct Domain {
  Bytes p;
  Bytes g;
};

BnPtr bn(const Bytes& bytes) {
  return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

Bytes bytesOfBn(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}

Bytes numberOf(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    ADD_FAILURE() << "no " << name;
    return {};
  }
  const BnPtr n(raw);
  return bytesOfBn(n.get());
}

// An OpenSSL DH key (PKCS #3) of the numbers given: the domain, and y or
// x and y where given.
Pkey opensslDhKey(const Domain& domain, const Bytes& y = {}, const Bytes& x = {}) {
  QRNOsslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  const BnPtr p = bn(domain.p), g = bn(domain.g), pub = bn(y), priv = bn(x);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get());
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get());
  if (!y.empty()) OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.get());
  if (!x.empty()) OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
  QRNOsslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  const int selection = !x.empty()   ? EVP_PKEY_KEYPAIR
                        : !y.empty() ? EVP_PKEY_PUBLIC_KEY
                                     : EVP_PKEY_KEY_PARAMETERS;
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    ERR_clear_error();
    ADD_FAILURE() << "OpenSSL does not take the DH numbers";
  }
  return Pkey(key);
}

// A new OpenSSL key pair of the domain.
Pkey opensslDhPair(const Domain& domain) {
  const Pkey params = opensslDhKey(domain);
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, params.get(), nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    ADD_FAILURE() << "OpenSSL DH key generation failed";
  }
  return Pkey(key);
}

// OpenSSL's secret of its key and the other party's public value, as long
// as the prime.
Bytes opensslSecret(EVP_PKEY* own, const Domain& domain, const Bytes& peerValue) {
  const Pkey peer = opensslDhKey(domain, peerValue);
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t length = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1) {
    ADD_FAILURE() << "OpenSSL DH failed";
    return {};
  }
  Bytes z(length);
  EVP_PKEY_derive(ctx.get(), z.data(), &length);
  z.resize(length);
  return z;
}

// RFC 7919's ffdhe2048, a domain OpenSSL knows by name.
Domain namedDomain() {
  const PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 || EVP_PKEY_paramgen(ctx.get(), &raw) != 1) {
    ADD_FAILURE() << "no ffdhe2048";
    return {};
  }
  const Pkey key(raw);
  return {numberOf(key.get(), OSSL_PKEY_PARAM_FFC_P), numberOf(key.get(), OSSL_PKEY_PARAM_FFC_G)};
}

Bytes rightmost(const Bytes& bytes, size_t n) {
  return Bytes(bytes.end() - static_cast<long>(n), bytes.end());
}

// A template for a derived key whose value may be read.
Attrs readable(CK_KEY_TYPE type, CK_ULONG length) {
  Attrs attrs = Attrs()
                    .ulong(CKA_CLASS, CKO_SECRET_KEY)
                    .ulong(CKA_KEY_TYPE, type)
                    .boolean(CKA_SENSITIVE, false)
                    .boolean(CKA_EXTRACTABLE, true);
  if (length != 0) attrs.ulong(CKA_VALUE_LEN, length);
  return attrs;
}

Attrs dhDomainTemplate(const Domain& d) {
  return Attrs()
      .ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS)
      .ulong(CKA_KEY_TYPE, CKK_DH)
      .bytes(CKA_PRIME, d.p)
      .bytes(CKA_BASE, d.g);
}

Attrs dsaDomainTemplate(const DsaKey& k) {
  return Attrs()
      .ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS)
      .ulong(CKA_KEY_TYPE, CKK_DSA)
      .bytes(CKA_PRIME, k.p)
      .bytes(CKA_SUBPRIME, k.q)
      .bytes(CKA_BASE, k.g);
}

class DhKeysTest : public CryptoTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    startToken("Profile=modern\n");
    if (HasFatalFailure()) return;
    loginUser();
  }

  // A DH pair of the domain that may derive; valueBits sizes the private
  // value (0: the module's choice).
  KeyPairHandles dhPair(const Domain& d, bool token, CK_ULONG valueBits = 0, bool derive = true) {
    Attrs priv =
        Attrs().boolean(CKA_TOKEN, token).boolean(CKA_DERIVE, derive).text(CKA_LABEL, "dh");
    if (valueBits != 0) priv.ulong(CKA_VALUE_BITS, valueBits);
    return generate(CKM_DH_PKCS_KEY_PAIR_GEN,
                    Attrs()
                        .boolean(CKA_TOKEN, token)
                        .text(CKA_LABEL, "dh")
                        .bytes(CKA_PRIME, d.p)
                        .bytes(CKA_BASE, d.g),
                    priv);
  }

  CK_RV derive(CK_OBJECT_HANDLE base, Bytes peerValue, Attrs attrs, CK_OBJECT_HANDLE* key,
               CK_MECHANISM_TYPE mechanism = CKM_DH_PKCS_DERIVE) {
    CK_MECHANISM m{mechanism, peerValue.empty() ? nullptr : peerValue.data(),
                   static_cast<CK_ULONG>(peerValue.size())};
    return f->C_DeriveKey(rw, &m, base, attrs.data(), attrs.count(), key);
  }

  // The secret the base key derives with the value, as a readable generic
  // secret of length bytes (all of it for 0).
  Bytes derived(CK_OBJECT_HANDLE base, const Bytes& peerValue, CK_ULONG length = 0) {
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_RV(CKR_OK, derive(base, peerValue, readable(CKK_GENERIC_SECRET, length), &key));
    return key == CK_INVALID_HANDLE ? Bytes{} : value(key, CKA_VALUE);
  }

  CK_RV generateKey(CK_MECHANISM_TYPE mechanism, Attrs attrs, CK_OBJECT_HANDLE* handle,
                    Bytes parameter = {}) {
    CK_MECHANISM m{mechanism, parameter.empty() ? nullptr : parameter.data(),
                   static_cast<CK_ULONG>(parameter.size())};
    return f->C_GenerateKey(rw, &m, attrs.data(), attrs.count(), handle);
  }

  // A 1024-bit domain the token made, once per test.
  const Domain& generatedDomain() {
    if (generated_.p.empty()) {
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      EXPECT_RV(CKR_OK,
                generateKey(CKM_DH_PKCS_PARAMETER_GEN, Attrs().ulong(CKA_PRIME_BITS, 1024), &h));
      generated_ = {value(h, CKA_PRIME), value(h, CKA_BASE)};
    }
    return generated_;
  }

 private:
  Domain generated_;
};

TEST_F(DhKeysTest, AgreementOfTwoTokenPairsIsOpenSSLs) {
  const Domain named = namedDomain();
  const struct {
    const char* name;
    const Domain& domain;
    CK_ULONG valueBits;  // 0: the module's choice
  } cases[] = {
      {"a domain the token made", generatedDomain(), 0},
      {"a domain the token made, 256-bit private values", generatedDomain(), 256},
      {"ffdhe2048", named, 0},
      {"ffdhe2048, 320-bit private values", named, 320},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.domain.p.empty());
    const KeyPairHandles alice = dhPair(c.domain, true, c.valueBits);
    const KeyPairHandles bob = dhPair(c.domain, true, c.valueBits);
    ASSERT_RV(CKR_OK, alice.rv);
    ASSERT_RV(CKR_OK, bob.rv);
    EXPECT_EQ(ulongValue(alice.publicKey, CKA_KEY_TYPE), CKK_DH);
    EXPECT_EQ(value(alice.publicKey, CKA_PRIME), c.domain.p);
    EXPECT_EQ(value(alice.publicKey, CKA_BASE), c.domain.g);
    EXPECT_EQ(value(alice.privateKey, CKA_PRIME), c.domain.p);
    EXPECT_EQ(value(alice.privateKey, CKA_BASE), c.domain.g);
    EXPECT_TRUE(boolValue(alice.privateKey, CKA_LOCAL));
    EXPECT_FALSE(boolValue(alice.privateKey, CKA_SIGN));
    EXPECT_FALSE(boolValue(alice.publicKey, CKA_VERIFY));
    EXPECT_RV(CKR_ATTRIBUTE_SENSITIVE, read(alice.privateKey, CKA_VALUE).rv);
    if (c.valueBits != 0) {
      EXPECT_EQ(ulongValue(alice.privateKey, CKA_VALUE_BITS), c.valueBits);
    }
    const Bytes a = value(alice.publicKey, CKA_VALUE);
    const Bytes b = value(bob.publicKey, CKA_VALUE);
    EXPECT_NE(a, b);

    const Bytes secret = derived(alice.privateKey, b);
    EXPECT_EQ(secret.size(), c.domain.p.size());
    EXPECT_EQ(hexOf(derived(bob.privateKey, a)), hexOf(secret));

    const Pkey theirs = opensslDhPair(c.domain);
    ASSERT_TRUE(theirs);
    const Bytes y = numberOf(theirs.get(), OSSL_PKEY_PARAM_PUB_KEY);
    const Bytes z = opensslSecret(theirs.get(), c.domain, a);
    ASSERT_EQ(z.size(), c.domain.p.size());
    EXPECT_EQ(hexOf(derived(alice.privateKey, y)), hexOf(z));
    // A shorter key is the secret's rightmost bytes; leading zero bytes of
    // the value do not change it.
    EXPECT_EQ(hexOf(derived(alice.privateKey, concat({0, 0}, y), 20)), hexOf(rightmost(z, 20)));
    CK_OBJECT_HANDLE aes = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, derive(alice.privateKey, y, readable(CKK_AES, 32), &aes));
    EXPECT_EQ(hexOf(value(aes, CKA_VALUE)), hexOf(rightmost(z, 32)));

    // Keys made of OpenSSL's own numbers agree too.
    const Bytes x = numberOf(theirs.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    const CK_OBJECT_HANDLE theirPrivate = mustCreate(Attrs()
                                                         .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                                                         .ulong(CKA_KEY_TYPE, CKK_DH)
                                                         .bytes(CKA_PRIME, c.domain.p)
                                                         .bytes(CKA_BASE, c.domain.g)
                                                         .bytes(CKA_VALUE, x)
                                                         .boolean(CKA_DERIVE, true));
    const CK_OBJECT_HANDLE theirPublic = mustCreate(Attrs()
                                                        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                                                        .ulong(CKA_KEY_TYPE, CKK_DH)
                                                        .bytes(CKA_PRIME, c.domain.p)
                                                        .bytes(CKA_BASE, c.domain.g)
                                                        .bytes(CKA_VALUE, y));
    ASSERT_NE(theirPrivate, 0u);
    ASSERT_NE(theirPublic, 0u);
    EXPECT_FALSE(boolValue(theirPrivate, CKA_LOCAL));
    EXPECT_EQ(ulongValue(theirPrivate, CKA_VALUE_BITS),
              static_cast<CK_ULONG>(BN_num_bits(bn(x).get())));
    EXPECT_EQ(value(theirPublic, CKA_VALUE), y);
    EXPECT_EQ(hexOf(derived(theirPrivate, a)), hexOf(z));
  }
}

TEST_F(DhKeysTest, DerivedKeysInheritTheBaseKeysProtection) {
  const Domain named = namedDomain();
  const KeyPairHandles pair = dhPair(named, false);
  ASSERT_RV(CKR_OK, pair.rv);
  ASSERT_TRUE(boolValue(pair.privateKey, CKA_ALWAYS_SENSITIVE));
  ASSERT_TRUE(boolValue(pair.privateKey, CKA_NEVER_EXTRACTABLE));
  const Bytes peer = numberOf(opensslDhPair(named).get(), OSSL_PKEY_PARAM_PUB_KEY);
  const struct {
    const char* name;
    bool sensitive;
    bool extractable;
  } cases[] = {
      {"a protected key", true, false},
      {"a readable key", false, true},
      {"a sensitive extractable key", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, derive(pair.privateKey, peer,
                             Attrs()
                                 .ulong(CKA_KEY_TYPE, CKK_AES)
                                 .ulong(CKA_VALUE_LEN, 16)
                                 .boolean(CKA_SENSITIVE, c.sensitive)
                                 .boolean(CKA_EXTRACTABLE, c.extractable),
                             &key));
    EXPECT_EQ(ulongValue(key, CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_AES));
    EXPECT_FALSE(boolValue(key, CKA_LOCAL));
    EXPECT_EQ(boolValue(key, CKA_ALWAYS_SENSITIVE), c.sensitive);
    EXPECT_EQ(boolValue(key, CKA_NEVER_EXTRACTABLE), !c.extractable);
  }
}

TEST_F(DhKeysTest, NewDomainsHaveTheSizeAskedFor) {
  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG subprimeBits;  // 0 for DH
  } cases[] = {
      {CKM_DH_PKCS_PARAMETER_GEN, CKK_DH, 0},
      {CKM_DSA_PARAMETER_GEN, CKK_DSA, 160},
  };
  const QRNOsslPtr<BN_CTX, BN_CTX_free> bnCtx(BN_CTX_new());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_RV(CKR_OK, generateKey(c.mechanism,
                                  Attrs()
                                      .ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS)
                                      .boolean(CKA_TOKEN, false)
                                      .ulong(CKA_PRIME_BITS, 1024),
                                  &h));
    EXPECT_EQ(ulongValue(h, CKA_CLASS), static_cast<CK_ULONG>(CKO_DOMAIN_PARAMETERS));
    EXPECT_EQ(ulongValue(h, CKA_KEY_TYPE), c.keyType);
    EXPECT_EQ(ulongValue(h, CKA_PRIME_BITS), 1024u);
    EXPECT_TRUE(boolValue(h, CKA_LOCAL));
    const Bytes p = value(h, CKA_PRIME);
    const Bytes g = value(h, CKA_BASE);
    ASSERT_EQ(p.size(), 128u);
    EXPECT_GE(p[0], 0x80);
    const BnPtr prime = bn(p);
    EXPECT_EQ(BN_check_prime(prime.get(), bnCtx.get(), nullptr), 1);
    if (c.keyType == CKK_DH) {
      // A safe prime and the generator 2.
      EXPECT_EQ(g, Bytes{2});
      const BnPtr half(BN_dup(prime.get()));
      BN_rshift1(half.get(), half.get());
      EXPECT_EQ(BN_check_prime(half.get(), bnCtx.get(), nullptr), 1);
      EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, read(h, CKA_SUBPRIME).rv);
      const KeyPairHandles pair = dhPair({p, g}, false);
      EXPECT_RV(CKR_OK, pair.rv);
      continue;
    }
    const Bytes q = value(h, CKA_SUBPRIME);
    ASSERT_EQ(q.size() * 8, c.subprimeBits);
    // A key pair of the domain, as clients make one: the numbers copied
    // into the public template.
    const KeyPairHandles pair = generate(CKM_DSA_KEY_PAIR_GEN,
                                         Attrs()
                                             .bytes(CKA_PRIME, p)
                                             .bytes(CKA_SUBPRIME, q)
                                             .bytes(CKA_BASE, g)
                                             .boolean(CKA_VERIFY, true),
                                         Attrs().boolean(CKA_SIGN, true));
    ASSERT_RV(CKR_OK, pair.rv);
    EXPECT_EQ(value(pair.publicKey, CKA_PRIME), p);
    const Bytes message = bytesOf("signed with a key of a new domain");
    const OpResult signature = run(Op::Sign, CKM_DSA_SHA1, {}, pair.privateKey, message);
    ASSERT_RV(CKR_OK, signature.rv);
    const Pkey key = dsaPublicKey(p, q, g, value(pair.publicKey, CKA_VALUE));
    ASSERT_TRUE(key);
    EXPECT_TRUE(opensslVerifies(key.get(), "SHA1", message, rsToDer(signature.out)));
    EXPECT_FALSE(opensslVerifies(key.get(), "SHA1", bytesOf("other"), rsToDer(signature.out)));
  }
}

TEST_F(DhKeysTest, DomainsByTemplateAreCheckedReadSearchedAndCopied) {
  const Domain named = namedDomain();
  const DsaKey& dsa = opensslDsaKey(1024, 160);
  ASSERT_FALSE(dsa.p.empty());
  const CK_OBJECT_HANDLE dh =
      mustCreate(dhDomainTemplate({concat({0}, named.p), named.g}).text(CKA_LABEL, "dh domain"));
  const CK_OBJECT_HANDLE ds = mustCreate(dsaDomainTemplate(dsa).ulong(CKA_PRIME_BITS, 1024));
  ASSERT_NE(dh, 0u);
  ASSERT_NE(ds, 0u);
  // The numbers without leading zero bytes; the size worked out.
  EXPECT_EQ(value(dh, CKA_PRIME), named.p);
  EXPECT_EQ(ulongValue(dh, CKA_PRIME_BITS), 2048u);
  EXPECT_FALSE(boolValue(dh, CKA_LOCAL));
  EXPECT_FALSE(boolValue(dh, CKA_TOKEN));
  EXPECT_EQ(value(ds, CKA_SUBPRIME), dsa.q);
  EXPECT_EQ(ulongValue(ds, CKA_PRIME_BITS), 1024u);

  const std::vector<CK_OBJECT_HANDLE> dhDomains =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS).ulong(CKA_KEY_TYPE, CKK_DH));
  EXPECT_EQ(dhDomains, std::vector<CK_OBJECT_HANDLE>{dh});
  EXPECT_EQ(handlesOf(Attrs().ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS).bytes(CKA_PRIME, dsa.p)),
            std::vector<CK_OBJECT_HANDLE>{ds});

  // The numbers never change; the label does, in copies too.
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(dh, Attrs().bytes(CKA_BASE, {5})));
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY, set(ds, Attrs().ulong(CKA_PRIME_BITS, 2048)));
  EXPECT_RV(CKR_OK, set(dh, Attrs().text(CKA_LABEL, "renamed")));
  EXPECT_EQ(label(dh), "renamed");
  Attrs copyTemplate = Attrs().text(CKA_LABEL, "copy");
  CK_OBJECT_HANDLE copy = CK_INVALID_HANDLE;
  ASSERT_RV(CKR_OK, f->C_CopyObject(rw, ds, copyTemplate.data(), copyTemplate.count(), &copy));
  EXPECT_EQ(label(copy), "copy");
  EXPECT_EQ(value(copy, CKA_BASE), dsa.g);
  Attrs changed = Attrs().bytes(CKA_PRIME, named.p);
  CK_OBJECT_HANDLE refused = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_ATTRIBUTE_READ_ONLY,
            f->C_CopyObject(rw, ds, changed.data(), changed.count(), &refused));
}

TEST_F(DhKeysTest, RefusedDomainTemplatesCreateNothing) {
  const Domain named = namedDomain();
  const DsaKey& dsa = opensslDsaKey(1024, 160);
  Bytes even = named.p;
  even.back() ^= 0x01;
  const struct {
    const char* name;
    Attrs attrs;
    CK_RV expected;
  } cases[] = {
      {"no key type", Attrs(dhDomainTemplate(named)).without(CKA_KEY_TYPE),
       CKR_TEMPLATE_INCOMPLETE},
      {"an RSA domain",
       Attrs(dhDomainTemplate(named)).without(CKA_KEY_TYPE).ulong(CKA_KEY_TYPE, CKK_RSA),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"no base", Attrs(dhDomainTemplate(named)).without(CKA_BASE), CKR_TEMPLATE_INCOMPLETE},
      {"a DH domain with a subprime", Attrs(dhDomainTemplate(named)).bytes(CKA_SUBPRIME, dsa.q),
       CKR_TEMPLATE_INCONSISTENT},
      {"a prime of another size", Attrs(dhDomainTemplate(named)).ulong(CKA_PRIME_BITS, 2047),
       CKR_TEMPLATE_INCONSISTENT},
      {"an even prime", dhDomainTemplate({even, named.g}), CKR_ATTRIBUTE_VALUE_INVALID},
      {"the base 1", dhDomainTemplate({named.p, {1}}), CKR_ATTRIBUTE_VALUE_INVALID},
      {"a 256-bit prime", dhDomainTemplate({prefix(named.p, 32), named.g}),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"CKA_LOCAL", Attrs(dhDomainTemplate(named)).boolean(CKA_LOCAL, true),
       CKR_ATTRIBUTE_READ_ONLY},
      {"a key's attribute", Attrs(dhDomainTemplate(named)).boolean(CKA_DERIVE, true),
       CKR_ATTRIBUTE_TYPE_INVALID},
      {"a DSA domain without subprime", Attrs(dsaDomainTemplate(dsa)).without(CKA_SUBPRIME),
       CKR_TEMPLATE_INCOMPLETE},
      {"a DSA base of another order",
       Attrs(dsaDomainTemplate(dsa)).without(CKA_BASE).bytes(CKA_BASE, {2}),
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  const size_t before = handlesOf(Attrs()).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attrs attrs = c.attrs;
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(c.expected, create(rw, attrs, &h));
    EXPECT_EQ(h, CK_INVALID_HANDLE);
    EXPECT_EQ(handlesOf(Attrs()).size(), before);
  }
}

TEST_F(DhKeysTest, RefusalsCreateNothing) {
  const Domain named = namedDomain();
  const KeyPairHandles pair = dhPair(named, false);
  const KeyPairHandles noDerive = dhPair(named, false, 0, false);
  const KeyPairHandles ec =
      generate(CKM_EC_KEY_PAIR_GEN, Attrs().bytes(CKA_EC_PARAMS, p256Params()),
               Attrs().boolean(CKA_DERIVE, true));
  ASSERT_RV(CKR_OK, pair.rv);
  ASSERT_RV(CKR_OK, noDerive.rv);
  ASSERT_RV(CKR_OK, ec.rv);
  const Bytes peer = numberOf(opensslDhPair(named).get(), OSSL_PKEY_PARAM_PUB_KEY);
  const BnPtr p = bn(named.p);
  const BnPtr pMinus1(BN_dup(p.get()));
  BN_sub_word(pMinus1.get(), 1);
  const BnPtr pPlus1(BN_dup(p.get()));
  BN_add_word(pPlus1.get(), 1);
  const Attrs generic = readable(CKK_GENERIC_SECRET, 32);
  const size_t before = handlesOf(Attrs()).size();

  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE base;
    Bytes parameter;
    Attrs attrs;
    CK_RV expected;
  } derivations[] = {
      {"the peer value 0",
       CKM_DH_PKCS_DERIVE,
       pair.privateKey,
       {0},
       generic,
       CKR_MECHANISM_PARAM_INVALID},
      {"the peer value 1",
       CKM_DH_PKCS_DERIVE,
       pair.privateKey,
       {1},
       generic,
       CKR_MECHANISM_PARAM_INVALID},
      {"the peer value p - 1", CKM_DH_PKCS_DERIVE, pair.privateKey, bytesOfBn(pMinus1.get()),
       generic, CKR_MECHANISM_PARAM_INVALID},
      {"the peer value p", CKM_DH_PKCS_DERIVE, pair.privateKey, named.p, generic,
       CKR_MECHANISM_PARAM_INVALID},
      {"the peer value p + 1", CKM_DH_PKCS_DERIVE, pair.privateKey, bytesOfBn(pPlus1.get()),
       generic, CKR_MECHANISM_PARAM_INVALID},
      {"no peer value",
       CKM_DH_PKCS_DERIVE,
       pair.privateKey,
       {},
       generic,
       CKR_MECHANISM_PARAM_INVALID},
      {"a base key without CKA_DERIVE", CKM_DH_PKCS_DERIVE, noDerive.privateKey, peer, generic,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a public base key", CKM_DH_PKCS_DERIVE, pair.publicKey, peer, generic,
       CKR_KEY_TYPE_INCONSISTENT},
      {"an EC base key", CKM_DH_PKCS_DERIVE, ec.privateKey, peer, generic,
       CKR_KEY_TYPE_INCONSISTENT},
      {"ECDH with a DH key", CKM_ECDH1_DERIVE, pair.privateKey, peer, generic,
       CKR_KEY_TYPE_INCONSISTENT},
      {"more than the secret", CKM_DH_PKCS_DERIVE, pair.privateKey, peer,
       readable(CKK_GENERIC_SECRET, 257), CKR_KEY_SIZE_RANGE},
      {"an AES key of 20 bytes", CKM_DH_PKCS_DERIVE, pair.privateKey, peer, readable(CKK_AES, 20),
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const auto& c : derivations) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    EXPECT_RV(c.expected, derive(c.base, c.parameter, c.attrs, &key, c.mechanism));
    EXPECT_EQ(key, CK_INVALID_HANDLE);
    EXPECT_EQ(handlesOf(Attrs()).size(), before);
  }

  const Attrs domain = Attrs().bytes(CKA_PRIME, named.p).bytes(CKA_BASE, named.g);
  const struct {
    const char* name;
    Attrs publicTemplate;
    Attrs privateTemplate;
    CK_RV expected;
  } pairs[] = {
      {"no prime", Attrs(domain).without(CKA_PRIME), {}, CKR_TEMPLATE_INCOMPLETE},
      {"no base", Attrs(domain).without(CKA_BASE), {}, CKR_TEMPLATE_INCOMPLETE},
      {"no domain", Attrs().boolean(CKA_TOKEN, false), {}, CKR_TEMPLATE_INCOMPLETE},
      {"the base 0",
       Attrs(domain).without(CKA_BASE).bytes(CKA_BASE, {0}),
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a 100-bit private value", domain, Attrs().ulong(CKA_VALUE_BITS, 100),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a private value as long as the prime", domain, Attrs().ulong(CKA_VALUE_BITS, 2048),
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a DSA key type", Attrs(domain).ulong(CKA_KEY_TYPE, CKK_DSA), {}, CKR_TEMPLATE_INCONSISTENT},
      {"a subprime", Attrs(domain).bytes(CKA_SUBPRIME, {3}), {}, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.name);
    const KeyPairHandles k =
        generate(CKM_DH_PKCS_KEY_PAIR_GEN, c.publicTemplate, c.privateTemplate);
    EXPECT_RV(c.expected, k.rv);
    EXPECT_EQ(handlesOf(Attrs()).size(), before);
  }

  const Attrs bits = Attrs().ulong(CKA_PRIME_BITS, 1024);
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Attrs attrs;
    Bytes parameter;
    CK_RV expected;
  } domains[] = {
      {"no size", CKM_DH_PKCS_PARAMETER_GEN, Attrs(), {}, CKR_TEMPLATE_INCOMPLETE},
      {"a 256-bit DH prime",
       CKM_DH_PKCS_PARAMETER_GEN,
       Attrs().ulong(CKA_PRIME_BITS, 256),
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a 1536-bit DSA prime",
       CKM_DSA_PARAMETER_GEN,
       Attrs().ulong(CKA_PRIME_BITS, 1536),
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a 256-bit subprime for 1024 bits",
       CKM_DSA_PARAMETER_GEN,
       Attrs(bits).ulong(CKA_SUB_PRIME_BITS, 256),
       {},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"a secret key's class",
       CKM_DSA_PARAMETER_GEN,
       Attrs(bits).ulong(CKA_CLASS, CKO_SECRET_KEY),
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"a domain's class for AES",
       CKM_AES_KEY_GEN,
       Attrs().ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS).ulong(CKA_VALUE_LEN, 16),
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"another key type",
       CKM_DH_PKCS_PARAMETER_GEN,
       Attrs(bits).ulong(CKA_KEY_TYPE, CKK_DSA),
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"a prime given",
       CKM_DH_PKCS_PARAMETER_GEN,
       Attrs(bits).bytes(CKA_PRIME, named.p),
       {},
       CKR_TEMPLATE_INCONSISTENT},
      {"a mechanism parameter",
       CKM_DH_PKCS_PARAMETER_GEN,
       bits,
       {1, 2, 3},
       CKR_MECHANISM_PARAM_INVALID},
  };
  for (const auto& c : domains) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    EXPECT_RV(c.expected, generateKey(c.mechanism, c.attrs, &h, c.parameter));
    EXPECT_EQ(h, CK_INVALID_HANDLE);
    EXPECT_EQ(handlesOf(Attrs()).size(), before);
  }
}

TEST_F(DhKeysTest, TokenDomainsAndPairsComeBackAfterARestart) {
  const Domain named = namedDomain();
  const CK_OBJECT_HANDLE domain =
      mustCreate(dhDomainTemplate(named).boolean(CKA_TOKEN, true).text(CKA_LABEL, "token domain"));
  CK_OBJECT_HANDLE generatedDsa = CK_INVALID_HANDLE;
  ASSERT_RV(CKR_OK, generateKey(CKM_DSA_PARAMETER_GEN,
                                Attrs()
                                    .ulong(CKA_PRIME_BITS, 1024)
                                    .boolean(CKA_TOKEN, true)
                                    .boolean(CKA_PRIVATE, true)
                                    .boolean(CKA_MODIFIABLE, false),
                                &generatedDsa));
  ASSERT_NE(domain, 0u);
  const Bytes dsaPrime = value(generatedDsa, CKA_PRIME);
  const KeyPairHandles pair = dhPair(named, true);
  ASSERT_RV(CKR_OK, pair.rv);
  const Bytes publicValue = value(pair.publicKey, CKA_VALUE);
  const Bytes peer = numberOf(opensslDhPair(named).get(), OSSL_PKEY_PARAM_PUB_KEY);
  const Bytes secret = derived(pair.privateKey, peer);

  restartModule();
  // The public domain is shown before the login, the private one is not.
  const Attrs domains = Attrs().ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS);
  const std::vector<CK_OBJECT_HANDLE> shown = handlesOf(domains);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(label(shown[0]), "token domain");
  loginUser();
  const std::vector<CK_OBJECT_HANDLE> dh =
      handlesOf(Attrs(domains).ulong(CKA_KEY_TYPE, CKK_DH).boolean(CKA_TOKEN, true));
  ASSERT_EQ(dh.size(), 1u);
  EXPECT_EQ(dh[0], shown[0]);
  EXPECT_EQ(value(dh[0], CKA_PRIME), named.p);
  EXPECT_EQ(value(dh[0], CKA_BASE), named.g);
  EXPECT_FALSE(boolValue(dh[0], CKA_LOCAL));
  const std::vector<CK_OBJECT_HANDLE> dsa = handlesOf(Attrs(domains).ulong(CKA_KEY_TYPE, CKK_DSA));
  ASSERT_EQ(dsa.size(), 1u);
  EXPECT_EQ(value(dsa[0], CKA_PRIME), dsaPrime);
  EXPECT_TRUE(boolValue(dsa[0], CKA_LOCAL));
  EXPECT_TRUE(boolValue(dsa[0], CKA_PRIVATE));
  EXPECT_FALSE(boolValue(dsa[0], CKA_MODIFIABLE));

  const std::vector<CK_OBJECT_HANDLE> keys =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_DH));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(label(keys[0]), "dh");
  EXPECT_TRUE(boolValue(keys[0], CKA_DERIVE));
  const std::vector<CK_OBJECT_HANDLE> publics =
      handlesOf(Attrs().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_DH));
  ASSERT_EQ(publics.size(), 1u);
  EXPECT_EQ(value(publics[0], CKA_VALUE), publicValue);
  EXPECT_EQ(hexOf(derived(keys[0], peer)), hexOf(secret));
}

TEST_F(DhKeysTest, MechanismInformation) {
  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } cases[] = {
      {CKM_DH_PKCS_KEY_PAIR_GEN, 512, 10000, CKF_GENERATE_KEY_PAIR},
      {CKM_DH_PKCS_DERIVE, 512, 10000, CKF_DERIVE},
      {CKM_DH_PKCS_PARAMETER_GEN, 512, 10000, CKF_GENERATE},
      {CKM_DSA_PARAMETER_GEN, 1024, 3072, CKF_GENERATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    CK_MECHANISM_INFO info{};
    ASSERT_RV(CKR_OK, f->C_GetMechanismInfo(slot, c.mechanism, &info));
    EXPECT_EQ(info.ulMinKeySize, c.min);
    EXPECT_EQ(info.ulMaxKeySize, c.max);
    EXPECT_EQ(info.flags, c.flags);
  }
}

class ClassicDhTest : public CryptoTest {};

TEST_F(ClassicDhTest, OffersNothingOfDiffieHellman) {
  const Domain named = namedDomain();
  for (CK_MECHANISM_TYPE type : {CKM_DH_PKCS_KEY_PAIR_GEN, CKM_DH_PKCS_DERIVE,
                                 CKM_DH_PKCS_PARAMETER_GEN, CKM_DSA_PARAMETER_GEN}) {
    SCOPED_TRACE(type);
    CK_MECHANISM_INFO info{};
    EXPECT_RV(CKR_MECHANISM_INVALID, f->C_GetMechanismInfo(slot, type, &info));
  }
  const Attrs domain = Attrs().bytes(CKA_PRIME, named.p).bytes(CKA_BASE, named.g);
  EXPECT_RV(CKR_MECHANISM_INVALID,
            generate(CKM_DH_PKCS_KEY_PAIR_GEN, domain, Attrs().boolean(CKA_DERIVE, true)).rv);
  CK_MECHANISM m{CKM_DH_PKCS_PARAMETER_GEN, nullptr, 0};
  Attrs bits = Attrs().ulong(CKA_PRIME_BITS, 1024);
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED, f->C_GenerateKey(rw, &m, bits.data(), bits.count(), &h));
  const Pkey theirs = opensslDhPair(named);
  const Bytes y = numberOf(theirs.get(), OSSL_PKEY_PARAM_PUB_KEY);
  Attrs publicKey = Attrs(domain)
                        .ulong(CKA_CLASS, CKO_PUBLIC_KEY)
                        .ulong(CKA_KEY_TYPE, CKK_DH)
                        .bytes(CKA_VALUE, y);
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, create(rw, publicKey, &h));
  Attrs privateKey = Attrs(domain)
                         .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                         .ulong(CKA_KEY_TYPE, CKK_DH)
                         .bytes(CKA_VALUE, numberOf(theirs.get(), OSSL_PKEY_PARAM_PRIV_KEY));
  EXPECT_RV(CKR_ATTRIBUTE_TYPE_INVALID, create(rw, privateKey, &h));
  Attrs domainObject = dhDomainTemplate(named);
  EXPECT_RV(CKR_ATTRIBUTE_VALUE_INVALID, create(rw, domainObject, &h));
  const KeyPairHandles ec = ecPair(p256Params());
  ASSERT_RV(CKR_OK, ec.rv);
  CK_MECHANISM derive{CKM_DH_PKCS_DERIVE, const_cast<CK_BYTE*>(y.data()),
                      static_cast<CK_ULONG>(y.size())};
  Attrs generic = readable(CKK_GENERIC_SECRET, 32);
  EXPECT_RV(CKR_FUNCTION_NOT_SUPPORTED,
            f->C_DeriveKey(rw, &derive, ec.privateKey, generic.data(), generic.count(), &h));
}

}  // namespace
}  // namespace qrntest

// CryptoAPI on OpenSSL: providers and key containers, RSA public-key import, SHA hashes and signature
// verification.
#include <windows.h>
#include <wincrypt.h>

#include <sim/faults.h>
#include <sim/machine.h>

#include "text/casing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr DWORD kRsa1 = 0x31415352; // "RSA1"

struct Provider {
    DWORD type;
};

// Owns its EVP_PKEY and frees it once in the destructor; copying is deleted so two Keys never free
// the same key.
struct Key {
    HCRYPTPROV provider = 0;
    EVP_PKEY* pkey = nullptr;
    DWORD bytes = 0; // modulus length
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { EVP_PKEY_free(pkey); }
};

// The digest stays empty while data may still be added; CryptVerifySignatureW fills it, after
// which CryptHashData refuses further data.
struct Hash {
    HCRYPTPROV provider = 0;
    ALG_ID alg = 0;
    EVP_MD_CTX* ctx = nullptr;
    std::vector<unsigned char> digest; // set once finished
    Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    ~Hash() { EVP_MD_CTX_free(ctx); }
};

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return qvp::CompareNoCase(a, b) < 0;
    }
};

// Providers, keys and hashes all draw handles from the one counter, so a number names at most one
// entry across the three maps.
struct State {
    std::mutex lock;
    std::set<std::wstring, NoCaseLess> containers;
    std::map<ULONG_PTR, Provider> providers;
    std::map<ULONG_PTR, std::unique_ptr<Key>> keys;
    std::map<ULONG_PTR, std::unique_ptr<Hash>> hashes;
    ULONG_PTR next = 0x1000;

    // Pre-increments, so the first handle is 0x1010, the next 0x1020.
    ULONG_PTR NewHandle() { return next += 0x10; }
};

State& TheState() {
    // The state is never destroyed; a machine reset clears only the key containers, while open
    // providers, keys and hashes survive it.
    static State* state = [] {
        auto* s = new State;
        sim::detail::OnMachineReset([s] {
            std::lock_guard guard(s->lock);
            s->containers.clear();
        });
        return s;
    }();
    return *state;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The provider named, for its type: NTE_PROV_TYPE_NOT_DEF for an unknown type, NTE_KEYSET_NOT_DEF for an
// unknown name, NTE_PROV_TYPE_NO_MATCH for a name of another type.
DWORD CheckProvider(LPCWSTR name, DWORD type) {
    // The type is checked before the name, so an unsupported type fails with NTE_PROV_TYPE_NOT_DEF
    // even when the name is unknown too.
    if (type != PROV_RSA_FULL && type != PROV_RSA_AES)
        return static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF);
    // A null provider name is accepted for either supported type.
    if (!name)
        return 0;
    std::wstring n(name);
    if (qvp::CompareNoCase(n, MS_ENH_RSA_AES_PROV_W) == 0 ||
        qvp::CompareNoCase(n, L"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)") == 0)
        return type == PROV_RSA_AES ? 0 : static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);
    if (qvp::CompareNoCase(n, MS_DEF_PROV_W) == 0 || qvp::CompareNoCase(n, MS_ENHANCED_PROV_W) == 0 ||
        qvp::CompareNoCase(n, MS_STRONG_PROV_W) == 0)
        return type == PROV_RSA_FULL ? 0 : static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH);
    return static_cast<DWORD>(NTE_KEYSET_NOT_DEF);
}

// Builds a public key from a modulus stored least-significant byte first, as in a PUBLICKEYBLOB.
// Answers null if any step fails; the caller owns a non-null result, and every intermediate object
// is freed on all paths.
EVP_PKEY* RsaPublicKey(const BYTE* modulusLittleEndian, DWORD bytes, DWORD exponent) {
    BIGNUM* n = BN_lebin2bn(modulusLittleEndian, static_cast<int>(bytes), nullptr);
    BIGNUM* e = BN_new();
    EVP_PKEY* pkey = nullptr;
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // The chain stops at the first failing step; params is assigned inside it, so it stays null if
    // building fails earlier.
    if (n && e && bld && ctx && BN_set_word(e, exponent) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
        EVP_PKEY_fromdata_init(ctx) > 0) {
        if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) <= 0)
            pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(e);
    BN_free(n);
    return pkey;
}

// Algorithms outside these three answer null, which CryptCreateHash turns into NTE_BAD_ALGID.
const EVP_MD* Digest(ALG_ID alg) {
    switch (alg) {
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return EVP_sha256();
    case CALG_MD5:
        return EVP_md5();
    default:
        return nullptr;
    }
}

} // namespace

extern "C" BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                            DWORD dwProvType, DWORD dwFlags) {
    if (auto code = sim::detail::Fault("CryptAcquireContextW"))
        return Fail(*code);
    if (!phProv)
        return Fail(ERROR_INVALID_PARAMETER);
    // Any flag bit outside the five known ones fails before the provider name is examined.
    if (dwFlags &
        ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT))
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (DWORD error = CheckProvider(szProvider, dwProvType))
        return Fail(error);
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    // A null or empty container name selects the container "default".
    std::wstring container = szContainer && *szContainer ? szContainer : L"default";
    // A verify context needs no container and does not check that one exists, but combining it
    // with creating or deleting a keyset fails.
    if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        if (dwFlags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))
            return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    } else if (dwFlags & CRYPT_DELETEKEYSET) {
        *phProv = 0;
        // Deleting a keyset sets *phProv to 0 before the lookup and opens no provider on success.
        // Names compare case-insensitively through NoCaseLess, so "Keys" and "keys" are one
        // container.
        if (!s.containers.erase(container))
            return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    } else if (dwFlags & CRYPT_NEWKEYSET) {
        // Creating a container that already exists fails with NTE_EXISTS rather than opening it.
        if (!s.containers.insert(container).second)
            return Fail(static_cast<DWORD>(NTE_EXISTS));
    } else if (!s.containers.count(container)) {
        // Without any of the three flags the named container must already exist.
        return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
    }
    ULONG_PTR handle = s.NewHandle();
    s.providers[handle] = Provider{dwProvType};
    *phProv = handle;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    if (!s.providers.erase(hProv))
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    if (dwFlags != 0)
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    return TRUE;
}

extern "C" BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                      HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
    if (auto code = sim::detail::Fault("CryptImportKey"))
        return Fail(*code);
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    if (!s.providers.count(hProv))
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    if (!pbData || !phKey)
        return Fail(ERROR_INVALID_PARAMETER);
    if (hPubKey != 0 || dwFlags != 0)
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // The fixed blob header: PUBLICKEYSTRUC (8 bytes) followed by RSAPUBKEY (12 bytes), 20 bytes
    // in all.
    constexpr DWORD kHead = sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY);
    if (dwDataLen < kHead)
        return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    PUBLICKEYSTRUC header;
    RSAPUBKEY rsa;
    // Copying the headers out avoids reading structures through a possibly misaligned pointer into
    // the caller's buffer.
    std::memcpy(&header, pbData, sizeof(header));
    std::memcpy(&rsa, pbData + sizeof(header), sizeof(rsa));
    if (header.bType != PUBLICKEYBLOB)
        return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
    if (header.bVersion != CUR_BLOB_VERSION ||
        (header.aiKeyAlg != CALG_RSA_KEYX && header.aiKeyAlg != CALG_RSA_SIGN))
        return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    // The modulus must be a whole number of bytes, at most 16384 bits (2048 bytes), and fully
    // present: a 2048-bit key needs at least 20 + 256 = 276 bytes of data.
    if (rsa.magic != kRsa1 || rsa.bitlen == 0 || rsa.bitlen % 8 != 0 || rsa.bitlen > 16384 ||
        dwDataLen < kHead + rsa.bitlen / 8)
        return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    // The modulus follows the header directly; the public exponent comes from the RSAPUBKEY field.
    EVP_PKEY* pkey = RsaPublicKey(pbData + kHead, rsa.bitlen / 8, rsa.pubexp);
    if (!pkey)
        return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    ULONG_PTR handle = s.NewHandle();
    auto key = std::make_unique<Key>();
    key->provider = hProv;
    key->pkey = pkey;
    key->bytes = rsa.bitlen / 8;
    s.keys[handle] = std::move(key);
    *phKey = handle;
    return TRUE;
}

extern "C" BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey) {
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    if (!s.keys.erase(hKey))
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    return TRUE;
}

extern "C" BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                       HCRYPTHASH* phHash) {
    if (auto code = sim::detail::Fault("CryptCreateHash"))
        return Fail(*code);
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    auto provider = s.providers.find(hProv);
    if (provider == s.providers.end())
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    if (!phHash)
        return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != 0)
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    const EVP_MD* md = Digest(Algid);
    // SHA-256 comes with the RSA and AES provider only.
    if (!md || (Algid == CALG_SHA_256 && provider->second.type != PROV_RSA_AES))
        return Fail(static_cast<DWORD>(NTE_BAD_ALGID));
    // Keyed hashes are not supported, so any key handle fails.
    if (hKey != 0)
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // A null ctx passed to EVP_MD_CTX_free does nothing, so this cleanup covers both failures.
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return Fail(static_cast<DWORD>(NTE_NO_MEMORY));
    }
    ULONG_PTR handle = s.NewHandle();
    auto hash = std::make_unique<Hash>();
    hash->provider = hProv;
    hash->alg = Algid;
    hash->ctx = ctx;
    s.hashes[handle] = std::move(hash);
    *phHash = handle;
    return TRUE;
}

extern "C" BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    if (auto code = sim::detail::Fault("CryptHashData"))
        return Fail(*code);
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    auto it = s.hashes.find(hHash);
    if (it == s.hashes.end())
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    if (dwFlags != 0)
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    // A null buffer is allowed only with a zero length, and a zero length leaves the hash
    // unchanged.
    if (!pbData && dwDataLen)
        return Fail(ERROR_INVALID_PARAMETER);
    // Once a verification has finished the digest, the hash takes no more data.
    if (!it->second->digest.empty())
        return Fail(static_cast<DWORD>(NTE_BAD_HASH_STATE));
    if (dwDataLen && EVP_DigestUpdate(it->second->ctx, pbData, dwDataLen) != 1)
        return Fail(static_cast<DWORD>(NTE_FAIL));
    return TRUE;
}

extern "C" BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash) {
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    if (!s.hashes.erase(hHash))
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    return TRUE;
}

extern "C" BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                             HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    if (auto code = sim::detail::Fault("CryptVerifySignatureW"))
        return Fail(*code);
    auto& s = TheState();
    std::lock_guard guard(s.lock);
    auto hash = s.hashes.find(hHash);
    if (hash == s.hashes.end())
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    auto key = s.keys.find(hPubKey);
    if (key == s.keys.end())
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    if (dwFlags != 0 || szDescription)
        return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
    if (!pbSignature)
        return Fail(ERROR_INVALID_PARAMETER);
    Hash& h = *hash->second;
    // The digest is finished on the first verification and kept, so verifying the same hash again
    // with another signature compares the same digest. This happens before the length check, so
    // even a call rejected for length ends the hash's input.
    if (h.digest.empty()) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(h.ctx, digest, &length) != 1)
            return Fail(static_cast<DWORD>(NTE_FAIL));
        h.digest.assign(digest, digest + length);
    }
    // The signature must be exactly the modulus length, for example 256 bytes for a 2048-bit key.
    if (dwSigLen != key->second->bytes)
        return Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    // CryptoAPI keeps the signature little-endian; PKCS #1 reads it big-endian.
    std::vector<unsigned char> signature(pbSignature, pbSignature + dwSigLen);
    std::reverse(signature.begin(), signature.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key->second->pkey, nullptr);
    // PKCS #1 v1.5 padding with the hash's algorithm set as the signature digest; each step
    // short-circuits, and any failure counts as a bad signature.
    bool valid =
        ctx && EVP_PKEY_verify_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
        EVP_PKEY_CTX_set_signature_md(ctx, Digest(h.alg)) > 0 &&
        EVP_PKEY_verify(ctx, signature.data(), signature.size(), h.digest.data(), h.digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!valid)
        return Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

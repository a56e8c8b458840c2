// CryptoAPI signature verification against signatures made on the host with a key generated for the test.
#include <windows.h>
#include <wincrypt.h>

#include "qv_test.h"
#include "qvsign_core.h"

#include <filesystem>
#include <string>

namespace {

class Crypto : public SimTest {
protected:
    // Each test gets a private key in the machine's directory, made when absent, and the CryptoAPI
    // public key blob derived from it. That blob must have exactly the expected size.
    void SetUp() override {
        m_key = m_machine.Dir() / "test-signing-key.pem";
        ASSERT_TRUE(qvsign::EnsurePrivateKey(m_key));
        m_blob = qvsign::PublicKeyBlob(m_key);
        ASSERT_EQ(m_blob.size(), qvsign::kPublicKeyBlobSize);
    }

    // Verifies `signature` over `data` as a CryptoAPI program would; answers 0 or the last error.
    DWORD Verify(const qvsign::Bytes& data, const qvsign::Bytes& signature, ALG_ID alg,
                 DWORD provType = PROV_RSA_AES) {
        HCRYPTPROV prov = 0;
        // PROV_RSA_AES pairs with the AES provider's name; any other type gets the enhanced
        // provider.
        LPCWSTR provider = provType == PROV_RSA_AES ? MS_ENH_RSA_AES_PROV_W : MS_ENHANCED_PROV_W;
        if (!CryptAcquireContextW(&prov, nullptr, provider, provType, CRYPT_VERIFYCONTEXT))
            return GetLastError();
        HCRYPTKEY key = 0;
        HCRYPTHASH hash = 0;
        DWORD error = 0;
        // The steps chain with ||, so the first failing step skips the rest, and its last error is
        // what Verify returns.
        if (!CryptImportKey(prov, m_blob.data(), static_cast<DWORD>(m_blob.size()), 0, 0, &key) ||
            !CryptCreateHash(prov, alg, 0, 0, &hash) ||
            !CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) ||
            !CryptVerifySignatureW(hash, signature.data(), static_cast<DWORD>(signature.size()), key, nullptr,
                                   0))
            error = GetLastError();
        // Only handles that were made are destroyed. The context is released in every case,
        // because acquiring it succeeded.
        if (hash)
            CryptDestroyHash(hash);
        if (key)
            CryptDestroyKey(key);
        CryptReleaseContext(prov, 0);
        return error;
    }

    std::filesystem::path m_key;
    qvsign::Bytes m_blob;
};

TEST_F(Crypto, SignaturesVerifyByHashAndByteOrder) {
    qvsign::Bytes data = {'p', 'r', 'o', 'g', 'r', 'a', 'm'};
    // The same message is signed with SHA-1 and with SHA-256. Each case below must either verify
    // or fail with NTE_BAD_SIGNATURE.
    auto sha1 = qvsign::Sign(m_key, data, false);
    auto sha256 = qvsign::Sign(m_key, data, true);
    auto changed = data;
    // Flipping the low bit of 'g' changes the data under an unchanged signature.
    changed[3] ^= 1;
    // CryptoAPI takes signatures least significant byte first, so reversing a valid one gives the
    // big-endian form, which must be refused.
    auto bigEndian = qvsign::Bytes(sha1.rbegin(), sha1.rend());
    auto shortSig = qvsign::Bytes(sha1.begin(), sha1.end() - 1);
    const DWORD bad = static_cast<DWORD>(NTE_BAD_SIGNATURE);
    struct Case {
        const char* name;
        // The cases hold references to the locals above, which outlive the loop.
        const qvsign::Bytes& data;
        const qvsign::Bytes& signature;
        ALG_ID alg;
        DWORD error;
    };
    for (const auto& c :
         {Case{"sha1", data, sha1, CALG_SHA1, 0}, Case{"sha256", data, sha256, CALG_SHA_256, 0},
          Case{"sha256 as sha1", data, sha256, CALG_SHA1, bad},
          Case{"changed byte", changed, sha1, CALG_SHA1, bad},
          Case{"big-endian", data, bigEndian, CALG_SHA1, bad}, Case{"short", data, shortSig, CALG_SHA1, bad}})
        EXPECT_EQ(Verify(c.data, c.signature, c.alg), c.error) << c.name;
    // The PROV_RSA_FULL provider is expected to refuse SHA-256 with NTE_BAD_ALGID rather than to
    // check the signature.
    EXPECT_EQ(Verify(data, sha256, CALG_SHA_256, PROV_RSA_FULL), static_cast<DWORD>(NTE_BAD_ALGID));
}

// A named container must be made with CRYPT_NEWKEYSET before it can be opened. Deleting or opening
// a missing one gives NTE_BAD_KEYSET, and making it twice gives NTE_EXISTS.
TEST_F(Crypto, KeyContainersAreCreatedAndDeletedByName) {
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(
        CryptAcquireContextW(&prov, L"QV_TEST", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    EXPECT_FALSE(CryptAcquireContextW(&prov, L"QV_TEST", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_KEYSET));
    ASSERT_TRUE(
        CryptAcquireContextW(&prov, L"QV_TEST", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET));
    CryptReleaseContext(prov, 0);
    EXPECT_FALSE(
        CryptAcquireContextW(&prov, L"QV_TEST", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_EXISTS));
    EXPECT_TRUE(
        CryptAcquireContextW(&prov, L"QV_TEST", MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET));
    // Opening with a different provider type is expected to give NTE_PROV_TYPE_NO_MATCH, not
    // NTE_BAD_KEYSET.
    EXPECT_FALSE(CryptAcquireContextW(&prov, L"QV_TEST", MS_ENH_RSA_AES_PROV_W, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH));
}

TEST_F(Crypto, BadKeyBlobsAreRefused) {
    HCRYPTPROV prov = 0;
    // A null provider name takes the default provider for the type.
    ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    // Importing the blob with a declared length of 100 must fail with NTE_BAD_DATA.
    EXPECT_FALSE(CryptImportKey(prov, m_blob.data(), 100, 0, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_DATA));
    auto wrongType = m_blob;
    // The first byte of a blob header is its type. PRIVATEKEYBLOB + 1 is neither the public type
    // the blob carries nor a private one, so the import gives NTE_BAD_TYPE.
    wrongType[0] = PRIVATEKEYBLOB + 1;
    EXPECT_FALSE(CryptImportKey(prov, wrongType.data(), static_cast<DWORD>(wrongType.size()), 0, 0, &key));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_TYPE));
    CryptReleaseContext(prov, 0);
}

} // namespace

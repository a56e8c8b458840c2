/*
 * Checks a file against its detached signature file, named after it with ".qvsign" appended, using
 * the public key blob that QvSignPublicKey.h compiles in. Verify reads both files whole into
 * memory and then makes up to two Attempt calls. Each Attempt recreates a named key container in
 * the enhanced RSA/AES provider, imports the key, hashes the data with SHA-1 or SHA-256 and checks
 * the signature. Each failed step is reported as a wide line on the console's error stream, and
 * Verify catches exceptions from reading and turns them into false.
 */
#include "SignatureVerifier.h"

#include "QvSignPublicKey.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <ios>
#include <vector>

namespace Qv::Shared {

namespace {

// Opening failure, read error or an empty file throws std::ios_base::failure, which Verify
// catches. Reads 4096-byte chunks until fread returns 0, then checks ferror so that a read error
// is not taken for end of file.
std::vector<BYTE> ReadWholeFile(const std::wstring& path) {
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file)
        throw std::ios_base::failure("Unable to open file");
    std::vector<BYTE> bytes;
    BYTE chunk[4096];
    size_t read = 0;
    while ((read = fread(chunk, 1, sizeof(chunk), file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + read);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed)
        throw std::ios_base::failure("Unable to read file");
    if (bytes.size() < 1)
        throw std::ios_base::failure("Invalid file size");
    return bytes;
}

// A line on the standard error stream. The console takes wide text, so that narrow and wide lines can
// follow each other on one stream.
void WriteErrorLine(const std::wstring& text) {
    std::wstring line = text + L"\n";
    DWORD written = 0;
    WriteConsoleW(GetStdHandle(STD_ERROR_HANDLE), line.c_str(), static_cast<DWORD>(line.size()), &written,
                  nullptr);
}

// Each char is widened by its unsigned byte value, so a byte above 0x7F becomes the code point of
// the same number rather than a negative value; no code-page conversion is done.
std::wstring Widen(const char* text) {
    std::wstring wide;
    for (; *text; ++text)
        wide.push_back(static_cast<unsigned char>(*text));
    return wide;
}

void Report(const char* message) {
    // GetLastError is read first, before any later call here can overwrite it.
    DWORD error = GetLastError();
    WCHAR code[16];
    swprintf_s(code, 16, L"%X", error);
    WriteErrorLine(L"ERROR: " + Widen(message) + L" LastError = 0x" + code);
}

// One verification attempt; releases what it acquired on every way out.
bool Attempt(const std::wstring& keyContainer, const std::vector<BYTE>& data,
             const std::vector<BYTE>& signature, bool useSha256) {
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    bool ok = false;
    // Drop any earlier container of that name, then create it anew.
    CryptAcquireContextW(&prov, keyContainer.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                         CRYPT_DELETEKEYSET);
    // The delete call's result is ignored, so a missing container is no error; prov is reset
    // because the delete leaves no handle to release.
    prov = 0;
    if (!CryptAcquireContextW(&prov, keyContainer.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_NEWKEYSET)) {
        Report("Error during CryptAcquireContext.");
        prov = 0;
    } else if (!CryptImportKey(prov, kQvSignPublicKey, sizeof(kQvSignPublicKey), 0, 0, &key)) {
        Report("Error during CryptImportKey.");
        key = 0;
    } else if (!CryptCreateHash(prov, useSha256 ? CALG_SHA_256 : CALG_SHA1, 0, 0, &hash)) {
        Report("Error during CryptCreateHash.");
        hash = 0;
    } else if (!CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0)) {
        Report("Error during CryptHashData.");
    } else if (!CryptVerifySignatureW(hash, signature.data(), static_cast<DWORD>(signature.size()), key,
                                      nullptr, 0)) {
        Report("Signature not match.");
    } else {
        ok = true;
    }
    // Each handle is nonzero only if it was acquired, and they are released in reverse order of
    // acquisition.
    if (hash)
        CryptDestroyHash(hash);
    if (key && !CryptDestroyKey(key))
        Report("Error during CryptDestroyKey");
    if (prov)
        CryptReleaseContext(prov, 0);
    return ok;
}

} // namespace

CSignatureVerifier::CSignatureVerifier(const std::wstring& filePath, const std::wstring& keyContainer)
    : m_filePath(filePath), m_signaturePath(filePath + L".qvsign"), m_keyContainer(keyContainer) {}

bool CSignatureVerifier::Verify(bool useSha256) {
    try {
        std::vector<BYTE> data = ReadWholeFile(m_filePath);
        std::vector<BYTE> signature = ReadWholeFile(m_signaturePath);
        // Both sizes are later cast to DWORD for hashing and verifying, so a size above MAXDWORD
        // is refused instead of being truncated.
        if (data.size() > MAXDWORD || signature.size() > MAXDWORD)
            throw std::ios_base::failure("Invalid file size");
        // A failed attempt writes a line and, after the first failure, tries once more with a
        // freshly created container; two failures give false.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (Attempt(m_keyContainer, data, signature, useSha256))
                return true;
            WriteErrorLine(L"Signature check failed on file '" + m_filePath + L"'.");
        }
        return false;
    } catch (const std::exception& e) {
        WriteErrorLine(L"Exception checking Qv Signature: " + Widen(e.what()));
        return false;
    }
}

} // namespace Qv::Shared

// The file-signature verifier: checks a program file against its detached signature "<file>.qvsign"
// with the maker's embedded RSA public key.
#pragma once

#include <string>

namespace Qv::Shared {

class CSignatureVerifier {
public:
    CSignatureVerifier(const std::wstring& filePath, const std::wstring& keyContainer);
    ~CSignatureVerifier() = default;
    CSignatureVerifier(const CSignatureVerifier&) = delete;
    CSignatureVerifier& operator=(const CSignatureVerifier&) = delete;

    // True when the file's signature is valid (SHA-1, or SHA-256 when asked). Never throws.
    bool Verify(bool useSha256);

private:
    std::wstring m_filePath;
    std::wstring m_signaturePath;
    std::wstring m_keyContainer;
};

} // namespace Qv::Shared

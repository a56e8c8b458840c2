// The file-signature verifier against files signed with the build's signing key.
#include "SignatureVerifier.h"

#include <windows.h>
#include <wincrypt.h>

#include <sim/captures.h>

#include "qv_test.h"
#include "qvsign_core.h"

#include <cstdio>

using Qv::Shared::CSignatureVerifier;

namespace {

// The program's path in the 32-bit Program Files folder; SetUp creates each of its parent folders
// so that WriteFile can open files there.
const std::wstring kProgram = L"C:\\Program Files (x86)\\Morvane\\Shared\\qvqTool.exe";
const std::wstring kContainer = L"QVVOSK_05062014";

// Writes the bytes as the whole file, replacing any earlier content, so an empty vector leaves a
// zero-length file; a failed ASSERT_NE here returns only from this helper, not from the test.
void WriteFile(const std::wstring& path, const qvsign::Bytes& bytes) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Each search restarts one character past the last match, so overlapping matches count too: "aaa"
// holds "aa" twice.
size_t Count(const std::wstring& text, const std::wstring& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

class Signature : public SimTest {
protected:
    // CreateDirectoryW makes one level per call, so each level is created outermost first; calls
    // for folders that already exist fail, and their results are ignored.
    void SetUp() override {
        CreateDirectoryW(L"C:\\Program Files (x86)", nullptr);
        CreateDirectoryW(L"C:\\Program Files (x86)\\Morvane", nullptr);
        CreateDirectoryW(L"C:\\Program Files (x86)\\Morvane\\Shared", nullptr);
    }
};

TEST_F(Signature, VerifiesBySignatureHashAndBytes) {
    const qvsign::Bytes program = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4};
    auto sha1 = qvsign::Sign(QV_TEST_SIGNING_KEY, program, false);
    auto sha256 = qvsign::Sign(QV_TEST_SIGNING_KEY, program, true);
    ASSERT_FALSE(sha1.empty());
    auto changed = program;
    // Flipping bit 0x10 of the fifth byte turns 3 into 0x13, so the file no longer matches the
    // signature made over the original bytes.
    changed[4] ^= 0x10;
    struct Case {
        const char* name;
        qvsign::Bytes file;
        qvsign::Bytes signature;
        bool useSha256;
        bool valid;
    };
    // Only a signature used with the hash it was made with, over the exact bytes, passes; reversed
    // or one-byte-short signatures fail like a changed file.
    const Case cases[] = {
        {"sha1", program, sha1, false, true},
        {"sha256", program, sha256, true, true},
        {"sha256 signature checked as sha1", program, sha256, false, false},
        {"changed byte", changed, sha1, false, false},
        {"wrong byte order", program, qvsign::Bytes(sha1.rbegin(), sha1.rend()), false, false},
        {"short signature", program, qvsign::Bytes(sha1.begin() + 1, sha1.end()), false, false}};
    for (const auto& c : cases) {
        WriteFile(kProgram, c.file);
        WriteFile(kProgram + L".qvsign", c.signature);
        // The output so far is kept so that only this case's lines are counted, as the substr of
        // the later output past its length.
        auto before = sim::ConsoleOutput();
        EXPECT_EQ(CSignatureVerifier(kProgram, kContainer).Verify(c.useSha256), c.valid) << c.name;
        auto lines = sim::ConsoleOutput().substr(before.size());
        // A failing case must print each failure line exactly twice, and a passing case neither.
        EXPECT_EQ(Count(lines, L"Signature check failed on file '" + kProgram + L"'."), c.valid ? 0u : 2u)
            << c.name;
        EXPECT_EQ(Count(lines, L"ERROR: Signature not match. LastError = 0x80090006"), c.valid ? 0u : 2u)
            << c.name;
    }
}

TEST_F(Signature, MissingOrEmptyFilesFailWithoutAnAttempt) {
    // With no .qvsign file next to the program, the verifier reports an exception and never
    // reaches the signature check.
    WriteFile(kProgram, {1, 2, 3});
    EXPECT_FALSE(CSignatureVerifier(kProgram, kContainer).Verify(false));
    EXPECT_NE(sim::ConsoleOutput().find(L"Exception checking Qv Signature: "), std::wstring::npos);
    EXPECT_EQ(sim::ConsoleOutput().find(L"Signature check failed"), std::wstring::npos);

    // A zero-length signature file is rejected for its size.
    WriteFile(kProgram + L".qvsign", {});
    EXPECT_FALSE(CSignatureVerifier(kProgram, kContainer).Verify(false));
    EXPECT_NE(sim::ConsoleOutput().find(L"Invalid file size"), std::wstring::npos);
}

TEST_F(Signature, AFailingProviderIsReportedAndRetriedOnce) {
    const qvsign::Bytes program = {'M', 'Z'};
    WriteFile(kProgram, program);
    WriteFile(kProgram + L".qvsign", qvsign::Sign(QV_TEST_SIGNING_KEY, program, false));
    // Only the first CryptImportKey fails; verification still succeeds, with the logged error and
    // a single failure line, so there is one retry.
    sim::FailCall("CryptImportKey", 1, static_cast<DWORD>(NTE_BAD_DATA));
    EXPECT_TRUE(CSignatureVerifier(kProgram, kContainer).Verify(false));
    auto out = sim::ConsoleOutput();
    EXPECT_NE(out.find(L"ERROR: Error during CryptImportKey. LastError = 0x80090005"), std::wstring::npos);
    EXPECT_EQ(Count(out, L"Signature check failed on file"), 1u);
}

} // namespace

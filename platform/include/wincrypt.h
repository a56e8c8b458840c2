// CryptoAPI: providers with named key containers, RSA public keys from key blobs, SHA-1 and SHA-256
// hashes, and RSA signature verification (PKCS #1 v1.5). Signatures are little-endian, as CryptoAPI
// writes them.
#pragma once

#include "winnt.h"
#include "winerror.h"

// The three handle types are plain pointer-wide integers, not distinct types, so the compiler
// accepts a key handle where a hash handle is expected.
typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTHASH;
typedef unsigned int ALG_ID;

// The class sits in bits 13 to 15 of an ALG_ID. For example, 4 << 13 is 0x8000, the class part of
// CALG_SHA1 (0x8004) and CALG_SHA_256 (0x800c), and 5 << 13 is 0xA000, the class part of
// CALG_RSA_KEYX (0xa400).
#define ALG_CLASS_SIGNATURE (1 << 13)
#define ALG_CLASS_HASH (4 << 13)
#define ALG_CLASS_KEY_EXCHANGE (5 << 13)

#define CALG_MD5 0x00008003
#define CALG_SHA1 0x00008004
// Has the same value as CALG_SHA1, so either name selects SHA-1.
#define CALG_SHA 0x00008004
#define CALG_SHA_256 0x0000800c
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400

#define PROV_RSA_FULL 1
#define PROV_RSA_AES 24

#define MS_DEF_PROV_W L"Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_W L"Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_W L"Microsoft Strong Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_W L"Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV MS_ENH_RSA_AES_PROV_W

#define CRYPT_VERIFYCONTEXT 0xF0000000
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

// Key blobs.
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2

// Starts every key blob given to CryptImportKey: bType is one of the blob kinds above, bVersion is
// CUR_BLOB_VERSION, and aiKeyAlg is an algorithm such as CALG_RSA_KEYX.
typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// In a PUBLICKEYBLOB this header follows PUBLICKEYSTRUC. After it come bitlen / 8 modulus bytes in
// little-endian order, for example 256 bytes for a 2048-bit key.
typedef struct _RSAPUBKEY {
    DWORD magic; // "RSA1" (0x31415352) for a public key
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

#ifndef NTE_EXISTS
// Each NTE_ code is defined only if no earlier header defined it, so the two definitions never
// clash.
#define NTE_EXISTS _HRESULT_TYPEDEF_(0x8009000FL)
#endif
#ifndef NTE_PROV_TYPE_NO_MATCH
#define NTE_PROV_TYPE_NO_MATCH _HRESULT_TYPEDEF_(0x8009001BL)
#endif
#ifndef NTE_KEYSET_NOT_DEF
#define NTE_KEYSET_NOT_DEF _HRESULT_TYPEDEF_(0x80090019L)
#endif
#ifndef NTE_PROV_DLL_NOT_FOUND
#define NTE_PROV_DLL_NOT_FOUND _HRESULT_TYPEDEF_(0x8009001EL)
#endif

extern "C" {
// Keys and hashes made from a context are destroyed before CryptReleaseContext releases that
// context.
BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                 DWORD dwProvType, DWORD dwFlags);
BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL WINAPI CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                           DWORD dwFlags, HCRYPTKEY* phKey);
BOOL WINAPI CryptDestroyKey(HCRYPTKEY hKey);
BOOL WINAPI CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                            HCRYPTHASH* phHash);
BOOL WINAPI CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL WINAPI CryptDestroyHash(HCRYPTHASH hHash);
// For RSA, dwSigLen equals the modulus length in bytes, for example 256 for a 2048-bit key.
BOOL WINAPI CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                                  HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);
}

#define CryptAcquireContext CryptAcquireContextW
#define CryptVerifySignature CryptVerifySignatureW

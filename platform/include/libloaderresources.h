// Finding and loading the raw resources of a module (custom resource types and RT_RCDATA).
#pragma once

#include "winnt.h"
#include "winerror.h"

extern "C" {
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
}
#define FindResource FindResourceW
#define FindResourceEx FindResourceExW

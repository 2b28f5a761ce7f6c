#include "../Taskbar.h"
#include "TaskbarAttempts.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

namespace qm::platform {

namespace {

// Spelled out here so that neither uuid.lib nor a MinGW header of a given age is needed.
const CLSID kClsidTaskbarList = {
    0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
const IID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID kIidTaskbarList3 = {0xEA1AFB91, 0x9E28, 0x4B86, {0x90, 0xE9, 0x9E, 0x9F, 0x8A, 0x5E, 0xEF, 0xAF}};

ITaskbarList3* gTaskbar = nullptr;
WindowHandleProvider gWindowProvider = nullptr;
// The shell is asked once per run: a system without the interface will not grow one later.
bool gTried = false;
unsigned gAttempts = 0;
// True when our CoInitializeEx call counts and must be balanced by CoUninitialize.
bool gComInitialised = false;

HWND currentWindow() {
    return gWindowProvider ? static_cast<HWND>(gWindowProvider()) : nullptr;
}

ITaskbarList3* createTaskbarList() {
    IUnknown* unknown = nullptr;
    if (CoCreateInstance(kClsidTaskbarList, nullptr, CLSCTX_INPROC_SERVER, kIidUnknown,
                         reinterpret_cast<void**>(&unknown)) != S_OK ||
        !unknown)
        return nullptr;
    ITaskbarList3* list = nullptr;
    const HRESULT hr = unknown->QueryInterface(kIidTaskbarList3, reinterpret_cast<void**>(&list));
    unknown->Release();
    if (FAILED(hr) || !list)
        return nullptr;
    if (list->HrInit() != S_OK) {
        list->Release();
        return nullptr;
    }
    return list;
}

} // namespace

unsigned TaskbarCreateAttempts() {
    return gAttempts;
}

void TaskbarSetWindowProvider(WindowHandleProvider provider) {
    gWindowProvider = provider;
}

bool TaskbarInit() {
    if (gTaskbar)
        return true;
    if (gTried)
        return false;
    gTried = true;
    ++gAttempts;

    // Qt has usually initialised COM on this thread already (S_FALSE, which still counts and
    // is balanced at release); RPC_E_CHANGED_MODE means a multithreaded apartment, which serves
    // an in-process object as well and is not ours to undo.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    gComInitialised = init == S_OK || init == S_FALSE;
    if (FAILED(init) && init != RPC_E_CHANGED_MODE)
        return false;

    gTaskbar = createTaskbarList();
    if (!gTaskbar && gComInitialised) {
        CoUninitialize();
        gComInitialised = false;
    }
    return gTaskbar != nullptr;
}

bool TaskbarAvailable() {
    return gTaskbar != nullptr;
}

bool TaskbarSetState(std::uint8_t state) {
    if (!gTaskbar)
        return false;
    const HWND window = currentWindow();
    if (!window)
        return false;
    return gTaskbar->SetProgressState(window, static_cast<TBPFLAG>(TaskbarFlagForState(state))) == S_OK;
}

bool TaskbarSetValue(std::uint64_t completed, std::uint64_t total) {
    if (!gTaskbar)
        return false;
    const HWND window = currentWindow();
    if (!window)
        return false;
    return gTaskbar->SetProgressValue(window, completed, total) == S_OK;
}

void TaskbarRelease() {
    if (gTaskbar) {
        gTaskbar->Release();
        gTaskbar = nullptr;
    }
    if (gComInitialised) {
        CoUninitialize();
        gComInitialised = false;
    }
}

} // namespace qm::platform

/* Stand-ins for virtdisk.dll that the attach tool loads from its own
 * directory in the tests: each build plays one answer of the Virtual Disk
 * API that wine's own stubs never give. Every call checks the records it is
 * handed and refuses with ERROR_INVALID_PARAMETER when one field differs
 * from what the tool must send.
 *
 * FAKE_ATTACH_ERROR  AttachVirtualDisk fails with this code
 * FAKE_NO_PATH       no GetVirtualDiskPhysicalPath
 * FAKE_ONLY_OPEN     only OpenVirtualDisk
 * FAKE_INIT_FAILS    the DLL refuses to load
 * Otherwise the image is "attached" and its device path is the path the
 * tool opened, so that a test sees the path arrive unchanged. */
/* The header declares the three functions as imported; its declarations
 * are renamed out of the way of the definitions here. */
#define OpenVirtualDisk header_OpenVirtualDisk
#define AttachVirtualDisk header_AttachVirtualDisk
#define GetVirtualDiskPhysicalPath header_GetVirtualDiskPhysicalPath
/* clang-format off */
#include <windows.h>
#include <virtdisk.h>
/* clang-format on */
#undef OpenVirtualDisk
#undef AttachVirtualDisk
#undef GetVirtualDiskPhysicalPath
#include <string.h>

static const GUID VENDOR_MICROSOFT = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};
static HANDLE opened = NULL;
static WCHAR opened_path[260];

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)self;
  (void)reserved;
#ifdef FAKE_INIT_FAILS
  if (reason == DLL_PROCESS_ATTACH) return FALSE;
#else
  (void)reason;
#endif
  return TRUE;
}

__declspec(dllexport) DWORD WINAPI
    OpenVirtualDisk(PVIRTUAL_STORAGE_TYPE type, PCWSTR path, VIRTUAL_DISK_ACCESS_MASK mask,
                    OPEN_VIRTUAL_DISK_FLAG flags, POPEN_VIRTUAL_DISK_PARAMETERS params, PHANDLE handle) {
  if (!type || type->DeviceId != VIRTUAL_STORAGE_TYPE_DEVICE_ISO ||
      memcmp(&type->VendorId, &VENDOR_MICROSOFT, sizeof(GUID)) != 0 || !path ||
      mask != VIRTUAL_DISK_ACCESS_READ || flags != OPEN_VIRTUAL_DISK_FLAG_NONE || !params ||
      params->Version != OPEN_VIRTUAL_DISK_VERSION_1 || params->Version1.RWDepth != 0 || !handle)
    return ERROR_INVALID_PARAMETER;
  if (wcslen(path) >= 260) return ERROR_FILENAME_EXCED_RANGE;
  wcscpy(opened_path, path);
  opened = CreateEventW(NULL, TRUE, FALSE, NULL);
  *handle = opened;
  return ERROR_SUCCESS;
}

#ifndef FAKE_ONLY_OPEN
__declspec(dllexport) DWORD WINAPI
    AttachVirtualDisk(HANDLE disk, PSECURITY_DESCRIPTOR sd, ATTACH_VIRTUAL_DISK_FLAG flags,
                      ULONG provider_flags, PATTACH_VIRTUAL_DISK_PARAMETERS params, LPOVERLAPPED overlapped) {
  if (!disk || disk != opened || sd ||
      flags != (ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME) ||
      provider_flags != 0 || !params || params->Version != ATTACH_VIRTUAL_DISK_VERSION_1 ||
      params->Version1.Reserved != 0 || overlapped)
    return ERROR_INVALID_PARAMETER;
#ifdef FAKE_ATTACH_ERROR
  return FAKE_ATTACH_ERROR;
#else
  return ERROR_SUCCESS;
#endif
}
#endif

#if !defined(FAKE_ONLY_OPEN) && !defined(FAKE_NO_PATH)
__declspec(dllexport) DWORD WINAPI GetVirtualDiskPhysicalPath(HANDLE disk, PULONG size, PWSTR path) {
  if (!disk || disk != opened || !size || *size != 520 || !path) return ERROR_INVALID_PARAMETER;
  for (ULONG i = 0; i < *size / sizeof(WCHAR); ++i)
    if (path[i] != 0) return ERROR_INVALID_PARAMETER; /* the buffer comes zero-filled */
  wcscpy(path, opened_path);
  return ERROR_SUCCESS;
}
#endif

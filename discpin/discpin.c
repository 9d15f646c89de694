/* discpin: attaches an ISO file as a read-only virtual DVD drive that stays
 * attached after the program has ended, for Windows Setup inside WinPE.
 *
 * Usage: discpin <path to .iso>
 * Exit status: 0 attached, 2 usage, 3 virtdisk.dll unusable, 4 open failed,
 * 5 attach failed. Every outcome is one line on standard output, which the
 * start script keeps in a log file.
 *
 * virtdisk.dll is loaded at run time: a WinPE without it gets a line that
 * says so instead of a loader error box, and GetVirtualDiskPhysicalPath is
 * optional. */
/* windows.h first: the other system headers build on it */
/* clang-format off */
#include <windows.h>
#include <shellapi.h>
#include <virtdisk.h>
/* clang-format on */
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>

typedef DWORD(WINAPI* OpenVirtualDiskFn)(PVIRTUAL_STORAGE_TYPE, PCWSTR, VIRTUAL_DISK_ACCESS_MASK,
                                         OPEN_VIRTUAL_DISK_FLAG, POPEN_VIRTUAL_DISK_PARAMETERS, PHANDLE);
typedef DWORD(WINAPI* AttachVirtualDiskFn)(HANDLE, PSECURITY_DESCRIPTOR, ATTACH_VIRTUAL_DISK_FLAG, ULONG,
                                           PATTACH_VIRTUAL_DISK_PARAMETERS, LPOVERLAPPED);
typedef DWORD(WINAPI* GetVirtualDiskPhysicalPathFn)(HANDLE, PULONG, PWSTR);

enum {
  /* the physical path buffer: 260 wide characters */
  PATH_CHARS = 260,
  /* the most bytes of a system message that are printed */
  MESSAGE_BYTES = 512,
};

/* VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT, spelled out: the headers only
 * declare it, and the import library that defines it is not linked. */
static const GUID VENDOR_MICROSOFT = {
    0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};

static int finish(int status) {
  fflush(stdout);
  return status;
}

/* "discpin: {what} fejlede (kode {code}): {system text}", the system text
 * as FormatMessageA gives it, with its own line end. */
static int fail(const char* what, DWORD code, int status) {
  char text[MESSAGE_BYTES];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
                           sizeof text, NULL);
  if (n >= sizeof text) n = sizeof text - 1;
  text[n] = '\0';
  printf("discpin: %s fejlede (kode %lu): %s", what, (unsigned long)code, text);
  /* Every line ends with a line feed, also for a code the system has no
   * text for. */
  if (n == 0 || text[n - 1] != '\n') putchar('\n');
  return finish(status);
}

static int attach(const wchar_t* iso) {
  HMODULE dll = LoadLibraryW(L"virtdisk.dll");
  if (!dll) return fail("LoadLibrary(virtdisk.dll)", GetLastError(), 3);
  /* GetProcAddress answers a generic function pointer; the casts go
   * through void* to the real signatures. */
  OpenVirtualDiskFn open_disk = (OpenVirtualDiskFn)(void*)GetProcAddress(dll, "OpenVirtualDisk");
  AttachVirtualDiskFn attach_disk = (AttachVirtualDiskFn)(void*)GetProcAddress(dll, "AttachVirtualDisk");
  GetVirtualDiskPhysicalPathFn physical_path =
      (GetVirtualDiskPhysicalPathFn)(void*)GetProcAddress(dll, "GetVirtualDiskPhysicalPath");
  if (!open_disk || !attach_disk) {
    printf("discpin: virtdisk.dll mangler OpenVirtualDisk/AttachVirtualDisk\n");
    return finish(3);
  }

  VIRTUAL_STORAGE_TYPE type;
  type.DeviceId = VIRTUAL_STORAGE_TYPE_DEVICE_ISO;
  type.VendorId = VENDOR_MICROSOFT;
  OPEN_VIRTUAL_DISK_PARAMETERS open_params;
  memset(&open_params, 0, sizeof open_params);
  open_params.Version = OPEN_VIRTUAL_DISK_VERSION_1;
  open_params.Version1.RWDepth = 0;
  HANDLE disk = NULL;
  DWORD rc =
      open_disk(&type, iso, VIRTUAL_DISK_ACCESS_READ, OPEN_VIRTUAL_DISK_FLAG_NONE, &open_params, &disk);
  if (rc != 0) return fail("OpenVirtualDisk", rc, 4);

  ATTACH_VIRTUAL_DISK_PARAMETERS attach_params;
  memset(&attach_params, 0, sizeof attach_params);
  attach_params.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  attach_params.Version1.Reserved = 0;
  /* Permanent lifetime: the drive outlives this process until it is
   * detached or WinPE restarts, so Setup can use it after discpin ends. */
  rc = attach_disk(disk, NULL,
                   ATTACH_VIRTUAL_DISK_FLAG_READ_ONLY | ATTACH_VIRTUAL_DISK_FLAG_PERMANENT_LIFETIME, 0,
                   &attach_params, NULL);
  if (rc != 0) return fail("AttachVirtualDisk", rc, 5);

  WCHAR path[PATH_CHARS];
  memset(path, 0, sizeof path);
  ULONG size = sizeof path;
  if (physical_path && physical_path(disk, &size, path) == 0) {
    path[PATH_CHARS - 1] = L'\0';
    /* Device paths are ASCII; anything else is shown in the console's code
     * page, which is what the start script's "type" shows it in. */
    char narrow[PATH_CHARS * 4];
    int n = WideCharToMultiByte(CP_OEMCP, 0, path, -1, narrow, sizeof narrow, NULL, NULL);
    if (n <= 0) narrow[0] = '\0';
    printf("discpin: monteret som %s\n", narrow);
  } else {
    printf("discpin: monteret\n");
  }
  CloseHandle(disk);
  return finish(0);
}

int main(void) {
  /* Bytes go out as they are: the system's texts carry their own CR LF, and
   * the program's own lines end in a bare line feed. */
  _setmode(_fileno(stdout), _O_BINARY);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) {
    printf("brug: discpin <sti til .iso>\n");
    return finish(2);
  }
  /* Arguments after the path are ignored; argv lives until the process
   * ends. */
  return attach(argv[1]);
}

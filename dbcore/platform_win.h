// The Windows platform layer's own part, beside the common interface
// (platform.h), for its tests.
//
// A failed Win32 call sets errno to the C error number of the same failure
// on POSIX, so that the library's error codes and texts are those of the
// POSIX build: a missing file or folder ENOENT, access denied EACCES, a full
// disk ENOSPC, a name taken EEXIST. A sharing violation (another program
// holds the file without sharing it) has no POSIX counterpart: it is EBUSY,
// "Device or resource busy", which says what is wrong better than
// "Permission denied" would. An error of no listed kind is EIO.
#ifndef DBCORE_PLATFORM_WIN_H
#define DBCORE_PLATFORM_WIN_H

// The errno for a Win32 error code (GetLastError).
int plat_errno_of(unsigned long win32_error);

#endif  // DBCORE_PLATFORM_WIN_H

/* The operations the video family performs on a capture device node. The module normally uses
 * the kernel's own (open of /dev/video<i>, ioctl, read, mmap, poll); a shared library named by the
 * environment variable KALDERS_VFW_DEVICES can supply its own table instead, which is how the
 * family is exercised on machines without a camera. Plain C so that such a library can be
 * written in either language. */
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KaldersVideoDeviceOps {
  int (*open)(int index); /* device index 0..9 -> descriptor, or -1 */
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void *arg); /* -1 with errno on failure */
  ssize_t (*read)(int fd, void *buffer, size_t n);
  void *(*map)(int fd, size_t length, off_t offset); /* NULL on failure */
  int (*unmap)(void *address, size_t length);
  int (*wait)(int fd, int timeoutMs); /* >0 a frame is ready, 0 timed out, -1 error */
  /* Whether the family's windows can be made; NULL means they always can. */
  int (*windows_available)(void);
} KaldersVideoDeviceOps;

/* The one function such a library exports, under this name. */
typedef const KaldersVideoDeviceOps *(*KaldersVideoDevicesFunc)(void);
#define KALDERS_VIDEO_DEVICES_SYMBOL "kalders_video_devices"

#ifdef __cplusplus
}
#endif

/* A minimal native-messaging host for comparison: every frame gets one fixed reply. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static const char REPLY[] = "{\"ok\":true,\"cmd\":\"ping\"}";

/* Reads exactly `size` bytes; 0 at the end of input. */
static int read_all(void* buffer, size_t size) {
  return size == 0 || fread(buffer, 1, size, stdin) == size;
}

int main(void) {
  unsigned char header[4];
  const uint32_t length = (uint32_t)(sizeof REPLY - 1);
  const unsigned char reply_header[4] = {
      (unsigned char)(length & 0xff), (unsigned char)((length >> 8) & 0xff),
      (unsigned char)((length >> 16) & 0xff), (unsigned char)((length >> 24) & 0xff)};
  while (read_all(header, sizeof header)) {
    const uint32_t size = (uint32_t)header[0] | (uint32_t)header[1] << 8 |
                          (uint32_t)header[2] << 16 | (uint32_t)header[3] << 24;
    char* payload = malloc(size == 0 ? 1 : size);
    if (payload == NULL)
      return 1;
    const int complete = read_all(payload, size);
    free(payload);
    if (!complete)
      break;
    fwrite(reply_header, 1, sizeof reply_header, stdout);
    fwrite(REPLY, 1, sizeof REPLY - 1, stdout);
    fflush(stdout);
  }
  return 0;
}

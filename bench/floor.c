/* The floor: the least a process can do for one message over plain http.
 *
 * Same AGI conversation, same form and headers as hollowmere_agi, but a
 * request written by hand to a raw socket, no TLS, no redirects, no proxies,
 * no gzip decoding, and static linking so that no loader work is done. It
 * handles exactly what the benchmark's server sends (a Content-Length reply
 * or one ended by closing) and is not meant to be used anywhere else. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kApiPath[] = "/plugins/tarnwick/menu/api.php";

struct buf {
  char *data;
  size_t len, cap;
};

/* Appends n bytes and a NUL that len doesn't count, so the data can also be searched as a string.
   A zeroed buf is a valid empty one; 1,500 bytes put into it make the capacity 2,048. */
static void put(struct buf *b, const char *s, size_t n) {
  if (b->len + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 1024;
    while (cap < b->len + n + 1) cap *= 2;
    b->data = realloc(b->data, cap);
    if (b->data == NULL) exit(1);
    b->cap = cap;
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
  b->data[b->len] = '\0';
}

static void puts_(struct buf *b, const char *s) { put(b, s, strlen(s)); }

/* Standard input, read in blocks: the environment block and both AGI
 * replies may arrive together. */
static char in_data[65536];
static size_t in_len, in_pos;

/* Returns the line's length without its line feed, so 0 is an empty line and -1 the end of input
   or a read error. Callers get no text, and the bytes may be overwritten by the next call. */
static int read_line(void) {
  for (;;) {
    char *nl = memchr(in_data + in_pos, '\n', in_len - in_pos);
    if (nl != NULL) {
      size_t n = (size_t)(nl - (in_data + in_pos));
      in_pos += n + 1;
      return (int)n;
    }
    if (in_pos > 0) {
      memmove(in_data, in_data + in_pos, in_len - in_pos);
      in_len -= in_pos;
      in_pos = 0;
    }
    /* Without this a full buffer would ask read for 0 bytes, and the 0 it returns would pass for
       the end of input. */
    if (in_len == sizeof in_data) in_len = 0; /* overlong line: drop it */
    ssize_t n = read(STDIN_FILENO, in_data + in_len, sizeof in_data - in_len);
    if (n <= 0) return -1;
    in_len += (size_t)n;
  }
}

/* Form encoding: a space becomes "+", and a byte such as 0xE9 becomes "%E9". The bytes are taken
   as unsigned so that the shift gives an index from 0 to 15. */
static void put_escaped(struct buf *b, const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char *p = (const unsigned char *)s; *p; ++p) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      put(b, (const char *)p, 1);
    } else if (c == ' ') {
      put(b, "+", 1);
    } else {
      char e[3] = {'%', hex[c >> 4], hex[c & 15]};
      put(b, e, 3);
    }
  }
}

/* Trims the value, sends one command and waits for its reply line, whose content is not examined. */
static void set_variable(const char *name, const char *value, size_t n) {
  while (n > 0 && strchr(" \t\r\n", value[0]) != NULL) ++value, --n;
  while (n > 0 && strchr(" \t\r\n", value[n - 1]) != NULL) --n;
  /* An empty value needs quotes to be an argument at all. A quote or backslash also forces them,
     so the escapes below occur only inside quotes. */
  int quoted = n == 0;
  for (size_t i = 0; i < n && !quoted; ++i) quoted = strchr(" \t\"\\\r\n", value[i]) != NULL;
  struct buf line = {0};
  puts_(&line, "SET VARIABLE ");
  puts_(&line, name);
  puts_(&line, quoted ? " \"" : " ");
  /* Keeps the command under 8 KiB: the last character may add two bytes to 8,179, and the closing
     quote and line feed bring it to 8,183 at most. */
  for (size_t i = 0; i < n && line.len < 8180; ++i) {
    char c = value[i];
    if (c == '"' || c == '\\') put(&line, "\\", 1);
    /* A raw line feed would end the command in the middle of the value. */
    if (c == '\r' || c == '\n') c = ' ';
    put(&line, &c, 1);
  }
  puts_(&line, quoted ? "\"\n" : "\n");
  if (write(STDOUT_FILENO, line.data, line.len) < 0) exit(1);
  free(line.data);
  read_line();
}

/* Reports through the channel variables and returns 0, which main passes on as its exit status. */
static int fail(const char *why) {
  set_variable("CHANNEL_RESULT", "FAILURE", 7);
  set_variable("RESULT", why, strlen(why));
  return 0;
}

int main(int argc, char **argv) {
  int n;
  /* Takes in the environment block up to its empty line, so that later reads find the command
     replies. */
  while ((n = read_line()) > 0) {
  }
  if (argc < 11) return fail("Not enough arguments provided");

  const char *to = argv[4];
  char user[256];
  const char *colon = strchr(to, ':');
  if (colon != NULL) {
    /* Keeps what lies between the first colon and the next "@": "sip:200@host" gives "200". A
       recipient with no colon is sent whole. */
    size_t len = strcspn(colon + 1, "@");
    if (len >= sizeof user) len = sizeof user - 1;
    memcpy(user, colon + 1, len);
    user[len] = '\0';
    to = user;
  }
  /* Names in byte order, as the program sends them. */
  const char *fields[][2] = {
      {"action", "send"},  {"astchan", argv[9]}, {"body", argv[5]},
      {"branch", argv[10]}, {"channel", argv[8]}, {"context", argv[7]},
      {"from", argv[3]},    {"msgqueueid", argv[6]}, {"to", to}};
  struct buf form = {0};
  for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
    if (i) puts_(&form, "&");
    puts_(&form, fields[i][0]);
    puts_(&form, "=");
    put_escaped(&form, fields[i][1]);
  }

  const char *url = argv[2];
  if (strncmp(url, "http://", 7) != 0) return fail("the floor speaks plain http only");
  const char *authority = url + 7;
  /* Includes the port, as the Host header needs it; whatever follows, such as "/app", is put
     before kApiPath in the request line. */
  size_t authority_len = strcspn(authority, "/");
  char host[64];
  size_t host_len = strcspn(authority, ":/");
  if (host_len >= sizeof host) return fail("host too long");
  memcpy(host, authority, host_len);
  host[host_len] = '\0';
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(80)};
  if (authority[host_len] == ':') addr.sin_port = htons((unsigned short)atoi(authority + host_len + 1));
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return fail("the floor takes IPv4 literals only");

  struct buf req = {0};
  char length[32];
  snprintf(length, sizeof length, "%zu", form.len);
  puts_(&req, "POST ");
  puts_(&req, authority + authority_len);
  puts_(&req, kApiPath);
  puts_(&req, " HTTP/1.1\r\nHost: ");
  put(&req, authority, authority_len);
  puts_(&req, "\r\nAuthorization: Bearer ");
  puts_(&req, argv[1]);
  puts_(&req, "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Accept-Encoding: gzip\r\nContent-Length: ");
  puts_(&req, length);
  puts_(&req, "\r\n\r\n");
  put(&req, form.data, form.len);

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) return fail("connect failed");
  /* A socket write may take only part of the bytes, so this goes on from where it stopped. */
  for (size_t sent = 0; sent < req.len;) {
    ssize_t w = write(fd, req.data + sent, req.len - sent);
    if (w <= 0) return fail("write failed");
    sent += (size_t)w;
  }

  struct buf reply = {0};
  /* body_at stays 0 until the header is complete, which no real offset can be. want starts at the
     largest size, so a reply without Content-Length is read until the server closes. */
  size_t body_at = 0, want = (size_t)-1;
  char chunk[16384];
  for (;;) {
    /* Tested before reading, since another read could wait on a connection the server keeps open. */
    if (body_at && reply.len - body_at >= want) break;
    ssize_t r = read(fd, chunk, sizeof chunk);
    if (r < 0) return fail("read failed");
    if (r == 0) break;
    put(&reply, chunk, (size_t)r);
    if (!body_at) {
      /* Searches from the start each time, because the blank line may be split between two reads. */
      char *end = strstr(reply.data, "\r\n\r\n");
      if (end == NULL) continue;
      body_at = (size_t)(end - reply.data) + 4;
      /* Begins at the line break after the status line; each p + 2 is then the start of a header,
         and p + 17 is just past the 15 characters of the name. */
      for (char *p = strstr(reply.data, "\r\n"); p && p < end; p = strstr(p + 2, "\r\n")) {
        if (strncasecmp(p + 2, "Content-Length:", 15) == 0) want = strtoull(p + 17, NULL, 10);
      }
    }
  }
  close(fd);
  if (!body_at) return fail("no reply header");
  size_t body_len = reply.len - body_at;
  /* Drops bytes beyond the stated length; with none stated, want is too large to cut anything. */
  if (body_len > want) body_len = want;
  set_variable("CHANNEL_RESULT", "SUCCESS", 7);
  set_variable("RESULT", reply.data + body_at, body_len);
  return 0;
}

/* The floor for bench/peers: the least a host agent can do per interval.
 *
 * One thread. Every interval it makes the agent's kernel reads (/proc/stat,
 * /proc/meminfo, /proc/loadavg, /proc/uptime, /proc/mounts, statvfs of each
 * reported mount, sysinfo), formats one small JSON sample without any library
 * and sends it in one POST over a kept-alive connection, over HTTP or over
 * HTTPS (OpenSSL, the server verified against a hashed CA directory, the
 * session kept for a reconnect). No buffering, no retry, no logging: what is
 * left is the cost of the work itself.
 *
 *   floor http://127.0.0.1:PORT/path [CA_DIR]
 *
 * An https URL needs CA_DIR (a directory of hashed CA certificates). Only
 * numeric IPv4 hosts are taken. Runs until killed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

/* Connection state shared by connect_server, disconnect, the send and receive helpers and post.
   disconnect sets fd back to -1 and ssl to NULL, which post reads as a sign to connect first. */
static char host[64], path[256];
static int port, tls;
/* ctx is set up once in main, and only for https. session holds the last negotiated TLS session,
   with its own reference, so the next connect can offer it. */
static SSL_CTX* ctx;
static SSL* ssl;
static SSL_SESSION* session;
static int fd = -1;

/* Reads at most size-1 bytes, looping because read may return less than asked. It then
   NUL-terminates so callers can use string functions. A file that cannot be opened gives 0. */
static size_t read_file(const char* name, char* buf, size_t size) {
  int f = open(name, O_RDONLY | O_CLOEXEC);
  if (f < 0) return 0;
  size_t n = 0;
  for (;;) {
    ssize_t r = read(f, buf + n, size - 1 - n);
    if (r <= 0) break;
    n += (size_t)r;
    if (n == size - 1) break;
  }
  close(f);
  buf[n] = 0;
  return n;
}

/* Parses the number after the first occurrence of key. strtoull skips the padding, so "MemTotal:
   16318092 kB" gives 16318092. A missing key gives 0. */
static unsigned long long field(const char* text, const char* key) {
  const char* p = strstr(text, key);
  return p ? strtoull(p + strlen(key), NULL, 10) : 0;
}

static void disconnect(void) {
  if (ssl) {
    SSL_free(ssl);
    ssl = NULL;
  }
  if (fd >= 0) close(fd);
  fd = -1;
}

/* Any failure returns -1 with fd possibly still open. post calls disconnect afterwards to release
   it. */
static int connect_server(void) {
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) return -1;
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  /* Head and body go out as two small writes. Without TCP_NODELAY the second could wait for the
     first one's acknowledgement. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return -1;
  if (!tls) return 0;
  ssl = SSL_new(ctx);
  if (!ssl) return -1;
  /* The certificate is checked against the numeric host address, since only IPv4 literals are
     accepted. */
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
  /* The kept session is offered before the handshake so the server can resume it. Afterwards the
     old reference is freed and the new session kept. */
  if (session) SSL_set_session(ssl, session);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) return -1;
  if (session) SSL_SESSION_free(session);
  session = SSL_get1_session(ssl);
  return 0;
}

/* Loops over partial writes. An error or a zero-length write gives -1, which post treats as a dead
   connection. */
static int send_all(const char* buf, size_t len) {
  while (len > 0) {
    int n = tls ? SSL_write(ssl, buf, (int)len) : (int)write(fd, buf, len);
    if (n <= 0) return -1;
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

static int recv_some(char* buf, size_t size) {
  return tls ? SSL_read(ssl, buf, (int)size) : (int)read(fd, buf, size);
}

/* Reads one response: the head, then Content-Length bytes of body. */
static int read_response(void) {
  char buf[4096];
  size_t have = 0;
  char* end = NULL;
  while (!end) {
    /* One byte is reserved so buf can be NUL-terminated for strstr after each read. A head that
       fills 4095 bytes without a blank line fails. */
    int n = recv_some(buf + have, sizeof buf - 1 - have);
    if (n <= 0) return -1;
    have += (size_t)n;
    buf[have] = 0;
    end = strstr(buf, "\r\n\r\n");
    if (!end && have == sizeof buf - 1) return -1;
  }
  /* Any 2xx status counts as success. The body is still drained first, so the kept connection
     stays at a response boundary. */
  int ok = strncmp(buf, "HTTP/1.1 2", 10) == 0;
  /* The leading CRLF keeps the match on a header line. 17 skips those two bytes plus
     "content-length:". With no such header the body is taken as empty. */
  const char* cl = strcasestr(buf, "\r\ncontent-length:");
  long body = cl ? strtol(cl + 17, NULL, 10) : 0;
  /* Counts body bytes already read past the head. Example: 200 bytes read and CRLFCRLF at offset
     150 give got 46, so a 100-byte body needs 54 more bytes, read and discarded. */
  long got = (long)(have - (size_t)(end + 4 - buf));
  while (got < body) {
    int n = recv_some(buf, sizeof buf);
    if (n <= 0) return -1;
    got += n;
  }
  return ok ? 0 : -1;
}

static void post(const char* body, size_t len) {
  char head[512];
  int hl = snprintf(head, sizeof head,
                    "POST %s HTTP/1.1\r\nhost: %s:%d\r\naccept: */*\r\ncontent-type: application/json\r\n"
                    "authorization: Bearer floor-token\r\ncontent-length: %zu\r\n\r\n",
                    path, host, port, len);
  /* The first attempt may hit a kept connection the server has closed. A failed send or reply then
     disconnects, and the second attempt connects afresh. A failed connect ends this post at once. */
  for (int attempt = 0; attempt < 2; attempt++) {
    if (fd < 0 && connect_server() != 0) {
      disconnect();
      return;
    }
    if (send_all(head, (size_t)hl) == 0 && send_all(body, len) == 0 && read_response() == 0) return;
    disconnect(); /* the kept connection was closed: one fresh connect */
  }
}

static size_t sample(char* out, size_t size) {
  /* Both are static. text is scratch space reused by every read, and last_busy and last_total
     carry the previous counters between calls. */
  static char text[65536];
  static unsigned long long last_busy, last_total;
  size_t n = 0;

  read_file("/proc/stat", text, sizeof text);
  unsigned long long v[10] = {0};
  /* Fields in /proc/stat order are user, nice, system, idle, iowait, irq, softirq, steal, guest,
     guest_nice. total sums the first eight, and busy leaves out idle and iowait. */
  sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4],
         &v[5], &v[6], &v[7], &v[8], &v[9]);
  unsigned long long total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  unsigned long long busy = total - v[3] - v[4];
  /* Example: busy rising from 1000 to 1300 while total rises from 5000 to 6000 gives 30.00. The
     first call compares with zero, so it reports the average since boot. */
  double cpu = total > last_total ? 100.0 * (double)(busy - last_busy) / (double)(total - last_total) : 0.0;
  last_busy = busy;
  last_total = total;

  read_file("/proc/meminfo", text, sizeof text);
  /* /proc/meminfo gives kB, turned here into bytes. Used memory below is MemTotal minus
     MemAvailable. */
  unsigned long long mem_total = field(text, "MemTotal:") * 1024,
                     mem_avail = field(text, "MemAvailable:") * 1024;
  unsigned long long swap_total = field(text, "SwapTotal:") * 1024,
                     swap_free = field(text, "SwapFree:") * 1024;

  double load[3] = {0};
  read_file("/proc/loadavg", text, sizeof text);
  sscanf(text, "%lf %lf %lf", &load[0], &load[1], &load[2]);
  double uptime = 0;
  read_file("/proc/uptime", text, sizeof text);
  sscanf(text, "%lf", &uptime);
  struct sysinfo si;
  sysinfo(&si);

  n += (size_t)snprintf(out + n, size - n,
                        "{\"samples\":[{\"sampled_at\":%lld,\"cpu_pct\":%.2f,\"load_1\":%.2f,\"load_5\":%.2f,"
                        "\"load_15\":%.2f,\"mem_total_bytes\":%llu,\"mem_used_bytes\":%llu,"
                        "\"swap_total_bytes\":%llu,\"swap_used_bytes\":%llu,\"uptime_s\":%llu,\"procs\":%u,"
                        "\"disks\":[",
                        (long long)time(NULL), cpu, load[0], load[1], load[2], mem_total,
                        mem_total - mem_avail, swap_total, swap_total - swap_free, (unsigned long long)uptime,
                        (unsigned)si.procs);

  read_file("/proc/mounts", text, sizeof text);
  int first = 1;
  /* Splits /proc/mounts in place, replacing each newline with NUL. A last line without a newline
     ends at the string's end. */
  for (char* line = text; *line;) {
    char* next = strchr(line, '\n');
    if (next)
      *next++ = 0;
    else
      next = line + strlen(line);
    char dev[256], mnt[512], type[64];
    /* Only sources given as a path count. Mounts under /proc or /sys and squashfs or iso9660
       mounts are skipped. */
    if (sscanf(line, "%255s %511s %63s", dev, mnt, type) == 3 && dev[0] == '/' &&
        strncmp(mnt, "/proc", 5) != 0 && strncmp(mnt, "/sys", 4) != 0 && strcmp(type, "squashfs") != 0 &&
        strcmp(type, "iso9660") != 0) {
      struct statvfs st;
      /* A mount that statvfs fails on is left out. Once 600 bytes or fewer remain, later mounts
         are dropped to keep room for the closing brackets. */
      if (statvfs(mnt, &st) == 0 && size - n > 600) {
        unsigned long long total_b = (unsigned long long)st.f_blocks * st.f_frsize;
        /* Free space is f_bavail, the blocks open to unprivileged users, so reserved blocks count
           as used. used_pct is 0 for a zero-size file system. */
        unsigned long long free_b = (unsigned long long)st.f_bavail * st.f_frsize;
        n += (size_t)snprintf(
            out + n, size - n,
            "%s{\"mount\":\"%s\",\"total_bytes\":%llu,\"used_bytes\":%llu,\"used_pct\":%.2f}",
            first ? "" : ",", mnt, total_b, total_b - free_b,
            total_b ? 100.0 * (double)(total_b - free_b) / (double)total_b : 0.0);
        first = 0;
      }
    }
    line = next;
  }
  n += (size_t)snprintf(out + n, size - n, "]}]}");
  return n;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor http[s]://IPv4:PORT/path [CA_DIR]\n");
    return 1;
  }
  const char* url = argv[1];
  if (strncmp(url, "https://", 8) == 0) {
    tls = 1;
    url += 8;
  } else if (strncmp(url, "http://", 7) == 0) {
    url += 7;
  } else {
    fprintf(stderr, "floor: http or https URL needed\n");
    return 1;
  }
  if (sscanf(url, "%63[^:]:%d%255s", host, &port, path) < 2) {
    fprintf(stderr, "floor: URL needs host:port\n");
    return 1;
  }
  if (!path[0]) strcpy(path, "/");
  if (tls) {
    if (argc < 3) {
      fprintf(stderr, "floor: an https URL needs a CA directory\n");
      return 1;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS, NULL);
    ctx = SSL_CTX_new(TLS_client_method());
    /* The CA directory is used as CApath, so it must hold hash-named certificates. No CA file is
       given. */
    if (!ctx || SSL_CTX_load_verify_locations(ctx, NULL, argv[2]) != 1) {
      fprintf(stderr, "floor: TLS set-up failed\n");
      return 1;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    /* A certificate that does not chain to those CAs, or does not match the host address, makes
       SSL_connect fail. */
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  }

  /* Static, keeping 64 KiB off the stack. */
  static char body[65536];
  struct timespec next;
  /* Deadlines are absolute on the monotonic clock and advance exactly one second each time. Time
     spent sampling and posting therefore does not shift later intervals, and a deadline already
     past returns at once. */
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    size_t len = sample(body, sizeof body);
    post(body, len);
    next.tv_sec += 1;
    /* A signal that interrupts the sleep retries it with the same deadline. */
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
    }
  }
}

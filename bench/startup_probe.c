// Start-up probe: spawns the helper, connects to 127.0.0.1:47890 every 250 us
// until the listener exists, then sends GET /ping and waits for its
// whole reply. Prints, per run, the microseconds from the spawn to the first
// established connection and to the end of the first reply, and ends the
// helper with SIGTERM before the next run.
//
//   startup_probe <helper> <runs>
//
// Output: one line per run, "run <i> connect_us <n> reply_us <n> cpu_us <n>"; a run
// that another program disturbed is reported on stderr and taken again.
// It measures and prints only; the caller judges the figures.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { port = 47890 };
static const long give_up_us = 5 * 1000 * 1000;

static long now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

static struct sockaddr_in loopback(void) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One connection attempt: the connected socket, or -1 with errno set.
static int try_connect(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    struct sockaddr_in a = loopback();
    if (connect(s, (struct sockaddr*)&a, sizeof a) == 0) return s;
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
}

// Counts the sockets on 127.0.0.1:<port> in `state` (hex, as /proc/net/tcp
// shows it) and keeps the inode of the last one.
static int sockets_in_state(const char* wanted_state, unsigned long* inode) {
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f) return 0;
    char line[512], local[64], state[8];
    char want[32];
    unsigned long node = 0;
    snprintf(want, sizeof want, "0100007F:%04X", port);
    int count = 0;
    if (fgets(line, sizeof line, f)) {
        while (fgets(line, sizeof line, f)) {
            if (sscanf(line, "%*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, state, &node) == 3 &&
                strcmp(local, want) == 0 && strcmp(state, wanted_state) == 0) {
                ++count;
                if (inode) *inode = node;
            }
        }
    }
    fclose(f);
    return count;
}

// Connections in TIME_WAIT whose local end is the helper's port: the helper
// binds without an address-reuse option, so while one exists it cannot bind.
static int server_time_waits(void) { return sockets_in_state("06", NULL); }

// Whether `pid` holds the listener: other helpers use the same port, and a
// connection to one of theirs would time the wrong program.
static int holds_listener(pid_t pid) {
    unsigned long inode = 0;
    if (sockets_in_state("0A", &inode) == 0) return 0;
    char want[64], dir_path[64], link_path[320], target[128];
    snprintf(want, sizeof want, "socket:[%lu]", inode);
    snprintf(dir_path, sizeof dir_path, "/proc/%d/fd", (int)pid);
    DIR* dir = opendir(dir_path);
    if (!dir) return 0;
    int found = 0;
    struct dirent* entry;
    while (!found && (entry = readdir(dir)) != NULL) {
        snprintf(link_path, sizeof link_path, "%s/%s", dir_path, entry->d_name);
        ssize_t n = readlink(link_path, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        found = strcmp(target, want) == 0;
    }
    closedir(dir);
    return found;
}

// Someone else's listener would answer our connects and make the figure
// meaningless, so a run starts only on a free, bindable port.
static int wait_port_free(void) {
    long deadline = now_us() + 600L * 1000 * 1000;
    while (now_us() < deadline) {
        int s = try_connect();
        if (s < 0 && errno == ECONNREFUSED && server_time_waits() == 0) return 0;
        if (s >= 0) close(s);
        usleep(100 * 1000);
    }
    return -1;
}

// Reads one HTTP/1.1 reply with a content-length; 0 when it is whole.
static int read_reply(int s) {
    char buf[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(s, buf + have, sizeof buf - 1 - have);
        if (n <= 0) return -1;
        have += (size_t)n;
        buf[have] = '\0';
        char* end = strstr(buf, "\r\n\r\n");
        if (!end) {
            if (have == sizeof buf - 1) return -1;
            continue;
        }
        const char* cl = strcasestr(buf, "content-length:");
        if (!cl || cl > end) return -1;
        size_t want = (size_t)(end + 4 - buf) + strtoul(cl + 15, NULL, 10);
        if (have >= want) return 0;
        if (want >= sizeof buf) return -1;
    }
}

static int one_run(const char* helper, int index) {
    if (wait_port_free() != 0) {
        fprintf(stderr, "port %d stayed busy; no run\n", port);
        return -1;
    }
    char* const argv[] = {(char*)helper, NULL};
    pid_t pid;
    long t0 = now_us();
    if (posix_spawn(&pid, helper, NULL, NULL, argv, environ) != 0) {
        perror("posix_spawn");
        return -1;
    }
    int s = -1;
    long connected = 0;
    // A pause of 250 us between attempts: a busy loop would take one of this
    // machine's few processors away from the helper that it is timing.
    const struct timespec pause = {0, 250 * 1000};
    while ((s = try_connect()) < 0) {
        if (errno != ECONNREFUSED || now_us() - t0 > give_up_us) break;
        nanosleep(&pause, NULL);
    }
    connected = now_us();
    int status = 0;
    if (s < 0 || waitpid(pid, &status, WNOHANG) != 0) {
        fprintf(stderr, "run %d: the helper did not come up\n", index);
        if (s >= 0) close(s);
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        return -1;
    }
    static const char request[] = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    int ok = write(s, request, sizeof request - 1) == (ssize_t)(sizeof request - 1) && read_reply(s) == 0;
    long replied = now_us();
    close(s);
    // The listener must be the spawned process's: another helper that took
    // the port between our check and our spawn would make ours exit.
    int alive = waitpid(pid, &status, WNOHANG) == 0;
    int ours = alive && holds_listener(pid);
    kill(pid, SIGTERM);
    // The CPU the helper used in its whole life: starting, one reply, ending.
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    wait4(pid, &status, 0, &usage);
    long cpu_us = usage.ru_utime.tv_sec * 1000000L + usage.ru_utime.tv_usec +
                  usage.ru_stime.tv_sec * 1000000L + usage.ru_stime.tv_usec;
    if (!ok || !ours) {
        fprintf(stderr, "run %d: %s\n", index,
                !ok ? "no reply to GET /ping"
                    : !alive ? "the spawned helper ended (another program holds the port?)"
                             : "another program holds the port");
        return -1;
    }
    printf("run %d connect_us %ld reply_us %ld cpu_us %ld\n", index, connected - t0, replied - t0, cpu_us);
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <helper> <runs>\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[2]);
    // Other programs start helpers on the same port at any time: a run they
    // disturb is taken again, a few times at most.
    int attempts_left = 3 * runs;
    for (int i = 1; i <= runs;) {
        if (one_run(argv[1], i) == 0) {
            ++i;
        } else if (--attempts_left <= 0) {
            return 1;
        }
    }
    return 0;
}

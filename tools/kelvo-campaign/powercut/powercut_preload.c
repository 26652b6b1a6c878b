/* The power-cut preload: loaded into the program (LD_PRELOAD), it records each moment at which
 * something under a watched folder became durable, so that the campaign can put the folder back
 * to what a machine that lost its page cache would find after a power cut.
 *
 * Nothing but the sync calls needs watching: whatever was written, created, renamed or removed
 * without a sync after it is simply absent from the record, and the roll-back drops it.
 *
 *   fsync / fdatasync of a file   its content now: copied to the shadow folder, "F" event
 *   fsync / fdatasync of a folder its entries now (name, inode, mode): "D" event
 *   sync / syncfs                 every file and folder of the watched tree
 *
 * Each event is one write() to the journal, followed by a real fsync of the journal; an event
 * cut short by SIGKILL never reaches the journal, so a sync the program did not see succeed
 * counts as not done. The journal format is read by powercut_folder.cpp.
 *
 * Environment:
 *   KELVO_POWERCUT_DIR      the watched folder
 *   KELVO_POWERCUT_JOURNAL  the journal file (outside the watched folder)
 *   KELVO_POWERCUT_SHADOW   the folder for copies of synced content (outside it too)
 *   KELVO_POWERCUT_MATCH, KELVO_POWERCUT_AT=N
 *       the process kills itself (SIGKILL) just before the N-th sync, rename or unlink under
 *       the watched folder, counted from the first whose path contains MATCH (that one is 1).
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static char watched[PATH_MAX];
static size_t watched_len;
static char journal_path[PATH_MAX];
static char shadow[PATH_MAX];
static char match[256];
static long cut_at;    /* 0: no self-cut */
static long counted;   /* ops counted since the first matching one */
static int armed;
static unsigned long blob_seq;

static void setup(void) {
    const char* dir = getenv("KELVO_POWERCUT_DIR");
    const char* journal = getenv("KELVO_POWERCUT_JOURNAL");
    const char* shadow_dir = getenv("KELVO_POWERCUT_SHADOW");
    if (!dir || !journal || !shadow_dir || !realpath(dir, watched)) {
        watched[0] = '\0';
        return;
    }
    watched_len = strlen(watched);
    snprintf(journal_path, sizeof journal_path, "%s", journal);
    snprintf(shadow, sizeof shadow, "%s", shadow_dir);
    const char* m = getenv("KELVO_POWERCUT_MATCH");
    snprintf(match, sizeof match, "%s", m ? m : "");
    const char* at = getenv("KELVO_POWERCUT_AT");
    cut_at = at ? strtol(at, NULL, 10) : 0;
}

static int real_fsync(int fd) {
    return (int)syscall(SYS_fsync, fd);
}

/* The path relative to the watched folder ("." for the folder itself), or NULL outside it. */
static const char* relative(const char* path) {
    if (watched[0] == '\0' || strncmp(path, watched, watched_len) != 0) return NULL;
    if (path[watched_len] == '\0') return ".";
    if (path[watched_len] != '/') return NULL;
    return path + watched_len + 1;
}

static int fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n <= 0) return -1;
    out[n] = '\0';
    return 0;
}

/* An absolute, resolved form of a path given to rename or unlink (the file may be gone). */
static int absolute(int dirfd, const char* path, char* out, size_t size) {
    char base[PATH_MAX];
    if (path[0] == '/') {
        snprintf(base, sizeof base, "%s", path);
    } else {
        char where[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (!getcwd(where, sizeof where)) return -1;
        } else if (fd_path(dirfd, where, sizeof where) != 0) {
            return -1;
        }
        snprintf(base, sizeof base, "%s/%s", where, path);
    }
    /* The folder resolved, the last name as it is. */
    char* slash = strrchr(base, '/');
    char folder[PATH_MAX];
    if (slash == base) {
        snprintf(folder, sizeof folder, "/");
    } else {
        *slash = '\0';
        if (!realpath(base, folder)) return -1;
        *slash = '/';
    }
    snprintf(out, size, "%s/%s", strcmp(folder, "/") == 0 ? "" : folder, slash + 1);
    return 0;
}

static void append_journal(const char* text, size_t len) {
    const int fd = open(journal_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const ssize_t n = write(fd, text, len);
    (void)n;
    real_fsync(fd);
    close(fd);
}

/* Grows a text buffer; the journal events are small. */
struct text {
    char* data;
    size_t len, cap;
};

static void add(struct text* t, const char* format, ...) {
    va_list args;
    for (;;) {
        va_start(args, format);
        const int n = vsnprintf(t->data ? t->data + t->len : NULL, t->data ? t->cap - t->len : 0,
                                format, args);
        va_end(args);
        if (n < 0) return;
        if (t->data && t->len + (size_t)n < t->cap) {
            t->len += (size_t)n;
            return;
        }
        const size_t cap = (t->cap + (size_t)n + 1) * 2;
        char* grown = realloc(t->data, cap);
        if (!grown) return;
        t->data = grown;
        t->cap = cap;
    }
}

/* "F <dev>:<ino> <blob>": the file's content, copied now (path: where to open it). */
static void record_file(const char* path, const struct stat* st) {
    char blob[PATH_MAX];
    snprintf(blob, sizeof blob, "%s/%d-%lu", shadow, (int)getpid(), ++blob_seq);
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const int out = open(blob, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return;
    }
    char buffer[65536];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, (size_t)n) != n) break;
    real_fsync(out);
    close(out);
    close(in);
    char event[PATH_MAX + 64];
    const int len = snprintf(event, sizeof event, "F %lu:%lu %s\n", (unsigned long)st->st_dev,
                             (unsigned long)st->st_ino, strrchr(blob, '/') + 1);
    append_journal(event, (size_t)len);
}

/* "D <len>:<folder>" then one line per entry, "f <mode> <dev>:<ino> <len>:<name>" or
 * "d <mode> <len>:<name>", then "end". */
static void record_folder(const char* path) {
    const char* rel = relative(path);
    DIR* dir = opendir(path);
    if (!rel || !dir) {
        if (dir) closedir(dir);
        return;
    }
    struct text t = {0};
    add(&t, "D %zu:%s\n", strlen(rel), rel);
    struct dirent* e;
    while ((e = readdir(dir)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode))
            add(&t, "f %o %lu:%lu %zu:%s\n", (unsigned)(st.st_mode & 07777),
                (unsigned long)st.st_dev, (unsigned long)st.st_ino, strlen(e->d_name), e->d_name);
        else if (S_ISDIR(st.st_mode))
            add(&t, "d %o %zu:%s\n", (unsigned)(st.st_mode & 07777), strlen(e->d_name),
                e->d_name);
    }
    closedir(dir);
    add(&t, "end\n");
    if (t.data) append_journal(t.data, t.len);
    free(t.data);
}

static int record_any(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)ftw;
    if (flag == FTW_F && S_ISREG(st->st_mode)) record_file(path, st);
    if (flag == FTW_D) record_folder(path);
    return 0;
}

/* The self-cut: counts an op on path (absolute, in the folder; other: a rename's second path)
 * and ends the process before the N-th. */
static void count_op(const char* path, const char* other) {
    if (cut_at <= 0) return;
    /* Matched within the folder: the folder's own path says nothing. */
    const char* rel = relative(path);
    const char* other_rel = other ? relative(other) : NULL;
    if (!armed && match[0] && !(rel && strstr(rel, match)) && !(other_rel && strstr(other_rel, match)))
        return;
    armed = 1;
    if (++counted == cut_at) kill(getpid(), SIGKILL);
}

static int synced(int fd, int result) {
    if (result != 0) return result;
    char path[PATH_MAX];
    struct stat st;
    if (fd_path(fd, path, sizeof path) != 0 || !relative(path) || fstat(fd, &st) != 0)
        return result;
    if (S_ISREG(st.st_mode)) {
        /* Through the descriptor: a write-only one cannot be read, and the name may change. */
        char via[64];
        snprintf(via, sizeof via, "/proc/self/fd/%d", fd);
        record_file(via, &st);
    }
    if (S_ISDIR(st.st_mode)) record_folder(path);
    return result;
}

static int before_sync(int fd) {
    pthread_once(&once, setup);
    char path[PATH_MAX];
    if (fd_path(fd, path, sizeof path) != 0 || !relative(path)) return 0;
    count_op(path, NULL);
    return 1;
}

int fsync(int fd) {
    pthread_once(&once, setup);
    pthread_mutex_lock(&lock);
    const int watch = before_sync(fd);
    const int result = real_fsync(fd);
    const int saved = errno;
    if (watch) synced(fd, result);
    pthread_mutex_unlock(&lock);
    errno = saved;
    return result;
}

int fdatasync(int fd) {
    pthread_once(&once, setup);
    pthread_mutex_lock(&lock);
    const int watch = before_sync(fd);
    const int result = (int)syscall(SYS_fdatasync, fd);
    const int saved = errno;
    if (watch) synced(fd, result);
    pthread_mutex_unlock(&lock);
    errno = saved;
    return result;
}

void sync(void) {
    pthread_once(&once, setup);
    pthread_mutex_lock(&lock);
    syscall(SYS_sync);
    if (watched[0]) nftw(watched, record_any, 16, FTW_PHYS);
    pthread_mutex_unlock(&lock);
}

int syncfs(int fd) {
    pthread_once(&once, setup);
    pthread_mutex_lock(&lock);
    const int result = (int)syscall(SYS_syncfs, fd);
    const int saved = errno;
    if (result == 0 && watched[0]) nftw(watched, record_any, 16, FTW_PHYS);
    pthread_mutex_unlock(&lock);
    errno = saved;
    return result;
}

/* Renames and unlinks change nothing durable by themselves; they are only counted. */
static void count_path_op(int dirfd1, const char* p1, int dirfd2, const char* p2) {
    pthread_once(&once, setup);
    if (cut_at <= 0 || watched[0] == '\0') return;
    char a[PATH_MAX], b[PATH_MAX];
    const int has_a = absolute(dirfd1, p1, a, sizeof a) == 0 && relative(a);
    const int has_b = p2 && absolute(dirfd2, p2, b, sizeof b) == 0 && relative(b);
    if (!has_a && !has_b) return;
    pthread_mutex_lock(&lock);
    count_op(has_a ? a : b, has_a && has_b ? b : NULL);
    pthread_mutex_unlock(&lock);
}

int rename(const char* from, const char* to) {
    count_path_op(AT_FDCWD, from, AT_FDCWD, to);
    return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    count_path_op(fromfd, from, tofd, to);
    return (int)syscall(SYS_renameat2, fromfd, from, tofd, to, 0);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned int flags) {
    count_path_op(fromfd, from, tofd, to);
    return (int)syscall(SYS_renameat2, fromfd, from, tofd, to, flags);
}

int unlink(const char* path) {
    count_path_op(AT_FDCWD, path, AT_FDCWD, NULL);
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

int unlinkat(int dirfd, const char* path, int flags) {
    count_path_op(dirfd, path, AT_FDCWD, NULL);
    return (int)syscall(SYS_unlinkat, dirfd, path, flags);
}

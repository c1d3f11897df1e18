/* The floor of zizirive-status: what any inventory of the Client daemon's
 * leftovers must do, and nothing else. It reads the three /proc/sysvipc
 * lists whole, derives the six keys and the clients' key base, attaches
 * the process table read-only, asks whether its creator lives and, while it
 * does, reads both /proc status files that tell whose pids the slots hold,
 * asks the kernel about each occupied slot's pid, and writes as many bytes
 * as the report it stands against (the first argument). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

static const char anchor[] = "/var/xarncli/shared";
static const int projects[] = {1, 3, 1435, 2006, 22, 11, 255};
static char buffer[65536];

static void read_whole(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

int main(int argc, char **argv) {
    size_t bytes = argc > 1 ? strtoul(argv[1], NULL, 10) : 0;
    read_whole("/proc/sysvipc/sem");
    read_whole("/proc/sysvipc/shm");
    read_whole("/proc/sysvipc/msg");
    key_t keys[sizeof projects / sizeof projects[0]];
    for (size_t n = 0; n < sizeof projects / sizeof projects[0]; ++n) keys[n] = ftok(anchor, projects[n]);
    const int id = shmget(keys[4], 0, 0);
    if (id != -1) {
        struct shmid_ds info;
        if (shmctl(id, IPC_STAT, &info) == 0 && info.shm_cpid > 0 && getpgid(info.shm_cpid) != -1) {
            char path[48];
            snprintf(path, sizeof path, "/proc/%ld/status", (long)info.shm_cpid);
            read_whole("/proc/self/status");
            read_whole(path);
        }
        const int32_t *table = shmat(id, NULL, SHM_RDONLY);
        if (table != (void *)-1) {
            int32_t slots[1000];
            memcpy(slots, table, sizeof slots);
            shmdt(table);
            for (size_t n = 0; n < 1000; ++n)
                if (slots[n] != 0) getpgid(slots[n]);
        }
    }
    memset(buffer, 'x', sizeof buffer);
    while (bytes > 0) {
        const size_t part = bytes < sizeof buffer ? bytes : sizeof buffer;
        if (write(1, buffer, part) != (ssize_t)part) return 1;
        bytes -= part;
    }
    return 0;
}

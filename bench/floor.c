/* The floor: exactly the system calls that a quiet default run of zizirive
 * needs, and nothing else. The same lookups (each key derived afresh), the
 * attach, the table's creator (its IPC_STAT, its getpgid, and while it
 * lives the NSpid lines of both /proc status files, which tell whose pids
 * the slots hold), one getpgid per occupied slot, the queue lookup and
 * removal of each gone client, the slot clears, and one write of the
 * banner and the completion line. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

static const char anchor[] = "/var/xarncli/shared";
static const char text[] =
    "\n\tZIZIRIVE - Client daemon shared memory cleanup program\n"
    "\tVersion: 02000000\n"
    "\tCopyright (c) 2026 the zizirive authors. MIT License.\n"
    "\n  VURIRAZ cleanup complete.\n";

static uint32_t reverse(uint32_t value) {
    uint32_t reversed = 0;
    for (int bit = 0; bit < 32; ++bit) {
        reversed = (reversed << 1) | (value & 1U);
        value >>= 1;
    }
    return reversed;
}

/* Reads a /proc status file through as the tool does; the NSpid line is
 * not even looked for. */
static void read_status(const char *path) {
    char buffer[1024];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

int main(void) {
    static const int semaphores[] = {1, 3};
    static const int segments[] = {1435, 2006};
    for (int i = 0; i < 2; ++i) {
        const key_t key = ftok(anchor, semaphores[i]);
        const int id = key == -1 ? -1 : semget(key, 1, 0666);
        if (id != -1) semctl(id, 0, IPC_RMID);
    }
    for (int i = 0; i < 2; ++i) {
        const key_t key = ftok(anchor, segments[i]);
        const int id = key == -1 ? -1 : shmget(key, 1, 0666);
        if (id != -1) shmctl(id, IPC_RMID, NULL);
    }
    const key_t key = ftok(anchor, 22);
    const int id = key == -1 ? -1 : shmget(key, 4000, 0666);
    int32_t *table = id == -1 ? NULL : shmat(id, NULL, 0);
    if (table != NULL && table != (void *)-1) {
        struct shmid_ds info;
        if (shmctl(id, IPC_STAT, &info) == 0 && info.shm_cpid > 0 && getpgid(info.shm_cpid) != -1) {
            char path[48];
            snprintf(path, sizeof path, "/proc/%ld/status", (long)info.shm_cpid);
            read_status("/proc/self/status");
            read_status(path);
        }
        for (int slot = 0; slot < 1000; ++slot) {
            int32_t pid = __atomic_load_n(&table[slot], __ATOMIC_RELAXED);
            if (pid == 0 || getpgid(pid) != -1 || errno != ESRCH) continue;
            const key_t base = ftok(anchor, 255);
            if (base == -1) continue;
            const int queue = msgget((key_t)((uint32_t)base ^ reverse((uint32_t)pid)), 0666);
            if (queue != -1) {
                struct msqid_ds scratch;
                msgctl(queue, IPC_RMID, &scratch);
            }
            __atomic_compare_exchange_n(&table[slot], &pid, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        }
    }
    const ssize_t written = write(1, text, sizeof text - 1);
    (void)written; /* like the tool: a failed report never changes the status */
    return 0;
}

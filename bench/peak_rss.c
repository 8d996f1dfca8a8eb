/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Runs one program and prints its peak resident memory, that process alone:
 * VmHWM read from /proc at the moment it exits.
 *
 * Usage: swadm-peak-rss REPORT PROGRAM [ARG...]
 * The program runs with an empty environment and with the launcher's
 * standard streams; the figure, in kB, is written to the file REPORT.
 *
 * A launcher's rusage (ru_maxrss, GNU time) would not do: at execve the
 * kernel folds the high-water mark of the memory that the child leaves
 * behind (here a copy of the launcher) into the figure it later reports.
 * VmHWM belongs to the memory map that execve creates, so it counts the
 * program's own pages and nothing else. The exit stop of ptrace comes before
 * that map is torn down.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

static long read_vm_hwm(pid_t pid)
{
	char path[64];
	char line[256];
	long kb = -1;
	FILE *f;

	snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
	f = fopen(path, "r");
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "VmHWM: %ld kB", &kb) == 1)
			break;
	fclose(f);
	return kb;
}

int main(int argc, char *argv[])
{
	char *empty_env[] = { NULL };
	long kb = -1;
	int status;
	pid_t pid;
	FILE *report;

	if (argc < 3) {
		fputs("usage: swadm-peak-rss REPORT PROGRAM [ARG...]\n", stderr);
		return 2;
	}
	pid = fork();
	if (pid < 0) {
		perror("fork");
		return 2;
	}
	if (pid == 0) {
		if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0)
			_exit(126);
		execve(argv[2], argv + 2, empty_env);
		_exit(127);
	}

	/* The first stop is the SIGTRAP after a successful execve. */
	if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) {
		fprintf(stderr, "swadm-peak-rss: %s did not start\n", argv[2]);
		return 2;
	}
	if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACEEXIT) < 0) {
		perror("PTRACE_SETOPTIONS");
		kill(pid, SIGKILL);
		return 2;
	}
	ptrace(PTRACE_CONT, pid, NULL, NULL);
	for (;;) {
		if (waitpid(pid, &status, 0) < 0) {
			perror("waitpid");
			return 2;
		}
		if (WIFEXITED(status) || WIFSIGNALED(status))
			break;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
			kb = read_vm_hwm(pid);
			ptrace(PTRACE_CONT, pid, NULL, NULL);
		} else {
			/* Pass any other signal on. */
			ptrace(PTRACE_CONT, pid, NULL, (void *)(long)WSTOPSIG(status));
		}
	}
	if (kb < 0) {
		fprintf(stderr, "swadm-peak-rss: no VmHWM for %s\n", argv[2]);
		return 2;
	}
	report = fopen(argv[1], "w");
	if (!report || fprintf(report, "%ld\n", kb) < 0 || fclose(report) != 0) {
		perror(argv[1]);
		return 2;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

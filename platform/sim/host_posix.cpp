/*
 * The simulated layer on a POSIX host: the device file is locked with
 * flock, and the last-error code is the simulated thread's own.
 */
#include "host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace sim {
namespace host {

namespace {

int locked = -1;	/* the device file, held until the process ends */
uint32_t lastError = 0;

/*
 * A run that replaced the file while this one waited leaves the lock on
 * the old one, so look again until the locked file is the one the name
 * stands for.
 */
int
openLocked(const std::string &path, std::string *error)
{
	for (;;) {
		int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
		if (fd < 0 || flock(fd, LOCK_EX) != 0) {
			*error = strerror(errno);
			if (fd >= 0)
				close(fd);
			return -1;
		}
		struct stat held, named;
		if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
		    held.st_dev == named.st_dev && held.st_ino == named.st_ino)
			return fd;
		close(fd);
	}
}

bool
readAll(int fd, std::string *text, std::string *error)
{
	char buf[8192];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) != 0) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			*error = strerror(errno);
			return false;
		}
		text->append(buf, (size_t)n);
	}
	return true;
}

bool
writeAll(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

}

/*
 * A closed standard descriptor is taken by the null device: those below
 * it are open by then, so it is the lowest free one, which open takes.
 */
void
Prepare()
{
	for (int fd = 0; fd <= 2; fd++)
		if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
			open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
	signal(SIGPIPE, SIG_IGN);
}

bool
LockAndRead(const std::string &path, std::string *text, std::string *error)
{
	Unlock();
	locked = openLocked(path, error);
	return locked >= 0 && readAll(locked, text, error);
}

/* The new file is locked before it takes the name, so no one slips in. */
bool
Replace(const std::string &path, const std::string &text)
{
	std::string temp = path + ".new." + std::to_string(getpid());
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	struct stat old;
	bool ok = flock(fd, LOCK_EX) == 0 && fstat(locked, &old) == 0 &&
	    fchmod(fd, old.st_mode & 07777) == 0 && writeAll(fd, text) &&
	    fsync(fd) == 0 && rename(temp.c_str(), path.c_str()) == 0;
	if (!ok) {
		unlink(temp.c_str());
		close(fd);
		return false;
	}
	close(locked);
	locked = fd;
	return true;
}

void
Unlock()
{
	if (locked >= 0)
		close(locked);
	locked = -1;
}

void
Pause(uint32_t milliseconds)
{
	struct timespec left = { (time_t)(milliseconds / 1000),
	    (long)(milliseconds % 1000) * 1000000L };
	while (nanosleep(&left, &left) != 0 && errno == EINTR)
		;
}

uint32_t
LastError()
{
	return lastError;
}

void
SetLastError(uint32_t code)
{
	lastError = code;
}

}
}

#include "device_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sim {

namespace {

const char kEnvironment[] = "VEXLIN_SIM_DEVICES";

struct Store {
	std::string path;
	int fd = -1;			/* locked until the process ends */
	std::vector<std::string> lines;	/* as read, line ends included */
};

Store store;

[[noreturn]] void
quit(const std::string &why)
{
	fprintf(stderr, "vexlin: simulated device file %s\n", why.c_str());
	exit(2);
}

/*
 * Opens and locks the file. A run that replaced the file while this one
 * waited leaves the lock on the old one, so look again until the locked
 * file is the one the name stands for.
 */
int
openLocked(const std::string &path)
{
	for (;;) {
		int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
		if (fd < 0)
			quit(path + ": " + strerror(errno));
		if (flock(fd, LOCK_EX) != 0)
			quit(path + ": " + strerror(errno));
		struct stat held, named;
		if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
		    held.st_dev == named.st_dev && held.st_ino == named.st_ino)
			return fd;
		close(fd);
	}
}

std::string
readAll(int fd, const std::string &path)
{
	std::string text;
	char buf[8192];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) != 0) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			quit(path + ": " + strerror(errno));
		}
		text.append(buf, (size_t)n);
	}
	return text;
}

std::vector<std::string>
splitLines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		end = end == std::string::npos ? text.size() : end + 1;
		lines.push_back(text.substr(start, end - start));
		start = end;
	}
	return lines;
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

void
LoadForProcess(Table *table)
{
	const char *path = getenv(kEnvironment);
	if (path == nullptr || *path == '\0') {
		*table = BuiltInTable();
		return;
	}
	store.path = path;
	store.fd = openLocked(store.path);
	std::string text = readAll(store.fd, store.path);
	std::string error;
	if (!ParseTable(text, table, &error))
		quit(store.path + ", " + error);
	store.lines = splitLines(text);
}

/*
 * The new table goes to a file of its own, locked before anyone can see
 * it, which then takes the old one's name: a reader sees the old table or
 * the new one, never half of each.
 */
bool
StoreForProcess(const Table &table, size_t index)
{
	if (store.fd < 0)
		return true;
	const Device &d = table.devices[index];
	std::vector<std::string> lines = store.lines;
	std::string &line = lines[(size_t)d.line - 1];
	bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
	line = FormatDevice(d) + (crlf ? "\r\n" : "\n");
	std::string text;
	for (const std::string &l : lines)
		text += l;

	std::string temp = store.path + ".new." + std::to_string(getpid());
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return false;
	struct stat old;
	bool ok = flock(fd, LOCK_EX) == 0 && fstat(store.fd, &old) == 0 &&
	    fchmod(fd, old.st_mode & 07777) == 0 && writeAll(fd, text) &&
	    fsync(fd) == 0 && rename(temp.c_str(), store.path.c_str()) == 0;
	if (!ok) {
		unlink(temp.c_str());
		close(fd);
		return false;
	}
	close(store.fd);
	store.fd = fd;
	store.lines = lines;
	return true;
}

void
ForgetProcessFile()
{
	if (store.fd >= 0)
		close(store.fd);
	store = Store();
}

}

/*
 * vexlin-record: writes the present devices of this machine, with their
 * instance IDs exactly as read and whether each is disabled, as a device
 * file of vexlin's simulated layer, so that a reported case can be
 * replayed where it was not seen.
 *
 *	vexlin-record > record.txt
 *
 * It changes nothing and needs no administrator rights. Exit status 0
 * when the whole list was read, 1 with a message otherwise.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_line.h"
#include "platform.h"

namespace {

/* The record, kept until the walk is over and the count is known. */
struct Text {
	char *data;
	size_t size, room;
};

bool
append(Text *t, const char *s, size_t n)
{
	if (t->size + n + 1 > t->room) {
		size_t room = (t->size + n + 1) * 2;
		char *data = (char *)realloc(t->data, room);
		if (data == NULL)
			return false;
		t->data = data;
		t->room = room;
	}
	memcpy(t->data + t->size, s, n);
	t->size += n;
	t->data[t->size] = '\0';
	return true;
}

bool
appendf(Text *t, const char *format, unsigned long a, unsigned long b)
{
	char line[128];
	int n = snprintf(line, sizeof(line), format, a, b);
	return n > 0 && append(t, line, (size_t)n);
}

/* The ID as a device line holds it: as it is, or in hex. */
bool
appendId(Text *t, const char *id)
{
	size_t n = strlen(id);
	if (!sim::NeedsHex(id, n))
		return append(t, id, n);
	for (size_t i = 0; i < n; i++) {
		char pair[2];
		sim::HexByte((unsigned char)id[i], pair);
		if (!append(t, pair, 2))
			return false;
	}
	return true;
}

bool
appendDevice(Text *t, const char *id, bool disabled)
{
	const char *head = sim::NeedsHex(id, strlen(id)) ? "hexdevice" : "device";
	return append(t, head, strlen(head)) &&
	    append(t, " present ", 9) &&
	    append(t, disabled ? "disabled" : "enabled", disabled ? 8 : 7) &&
	    append(t, " none ", 6) && appendId(t, id) && append(t, "\n", 1);
}

}

int
main(int argc, char *argv[])
{
	(void)argv;
	if (argc != 1) {
		fprintf(stderr, "vexlin-record " VEXLIN_VERSION
		    " - writes this machine's present devices as a vexlin device file\n");
		fprintf(stderr, "Usage: vexlin-record > record.txt\n");
		return 0;
	}
	HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
	if (devs == INVALID_HANDLE_VALUE) {
		fprintf(stderr, "vexlin-record: the present devices could not be "
		    "listed (error %lu)\n", (unsigned long)GetLastError());
		return 1;
	}

	Text record = {NULL, 0, 0};
	unsigned long recorded = 0, unread = 0;
	bool ok = true;
	SP_DEVINFO_DATA dev;
	memset(&dev, 0, sizeof(dev));
	dev.cbSize = sizeof(dev);
	DWORD index;
	for (index = 0; ok && SetupDiEnumDeviceInfo(devs, index, &dev); index++) {
		char id[1024];
		CONFIGRET cr = CM_Get_Device_IDA(dev.DevInst, id, sizeof(id), 0);
		if (cr != CR_SUCCESS) {
			ok = appendf(&record, "# device %lu: its instance ID could "
			    "not be read (CONFIGRET 0x%lX)\n", index, cr);
			unread++;
			continue;
		}
		ULONG status = 0, problem = 0;
		cr = CM_Get_DevNode_Status(&status, &problem, dev.DevInst, 0);
		if (cr != CR_SUCCESS) {
			ok = appendf(&record, "# device %lu: its state could not be "
			    "read (CONFIGRET 0x%lX): ", index, cr) &&
			    appendId(&record, id) && append(&record, "\n", 1);
			unread++;
			continue;
		}
		bool disabled = (status & DN_HAS_PROBLEM) != 0 &&
		    problem == CM_PROB_DISABLED;
		ok = appendDevice(&record, id, disabled);
		recorded++;
	}
	/* Read at once: nothing may come between the failed call and it. */
	DWORD end = GetLastError();
	SetupDiDestroyDeviceInfoList(devs);
	if (!ok) {
		fprintf(stderr, "vexlin-record: out of memory\n");
		return 1;
	}

	printf("# vexlin-record " VEXLIN_VERSION ": %lu present devices", recorded);
	if (unread > 0)
		printf(", and %lu more that could not be read", unread);
	printf("\n");
	if (record.size > 0)
		fputs(record.data, stdout);
	free(record.data);
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "vexlin-record: the record could not be written\n");
		return 1;
	}
	if (end != ERROR_NO_MORE_ITEMS) {
		fprintf(stderr, "vexlin-record: the list of present devices broke "
		    "off after %lu devices (error %lu)\n", (unsigned long)index,
		    (unsigned long)end);
		return 1;
	}
	return 0;
}

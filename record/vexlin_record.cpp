/*
 * vexlin-record: writes the present devices of this machine, with their
 * instance IDs exactly as read, their state, class, hardware and
 * compatible IDs and names, as a device file of vexlin's simulated layer,
 * so that a reported case can be replayed where it was not seen, and a
 * script can read what a machine holds.
 *
 *	vexlin-record [<device instance ID>] > record.txt
 *
 * With an ID, only the devices whose ID is that one, byte for byte. It
 * changes nothing and needs no administrator rights. Exit status 0 when
 * the whole list was read, 1 with a message otherwise. Standard output is
 * printable ASCII, whatever the names hold: the rest goes in hex.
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

/* A value as a line holds it: as it is, or in hex. */
bool
appendValue(Text *t, const char *value, size_t n)
{
	if (!sim::NeedsHex(value, n))
		return append(t, value, n);
	for (size_t i = 0; i < n; i++) {
		char pair[2];
		sim::HexByte((unsigned char)value[i], pair);
		if (!append(t, pair, 2))
			return false;
	}
	return true;
}

bool
appendId(Text *t, const char *id)
{
	return appendValue(t, id, strlen(id));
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

/* "  keyword value" or "  hexkeyword 4142", for a value of n bytes. */
bool
appendProperty(Text *t, const char *keyword, const char *value, size_t n)
{
	bool hex = sim::NeedsHex(value, n);
	return append(t, hex ? "  hex" : "  ", hex ? 5 : 2) &&
	    append(t, keyword, strlen(keyword)) && append(t, " ", 1) &&
	    appendValue(t, value, n) && append(t, "\n", 1);
}

/*
 * UTF-16 (units little end first, as Windows gives them) to UTF-8; a
 * surrogate without its partner becomes U+FFFD. The UTF-8 text is at
 * most three bytes a unit, which utf8 holds.
 */
size_t
toUtf8(const unsigned char *units, size_t count, char *utf8)
{
	size_t n = 0;
	for (size_t i = 0; i < count; i++) {
		unsigned long cp = units[2 * i] | (unsigned long)units[2 * i + 1] << 8;
		unsigned long low = 0;
		if (i + 1 < count)
			low = units[2 * i + 2] | (unsigned long)units[2 * i + 3] << 8;
		if (cp >= 0xd800 && cp <= 0xdbff && low >= 0xdc00 && low <= 0xdfff) {
			cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
			i++;
		} else if (cp >= 0xd800 && cp <= 0xdfff)
			cp = 0xfffd;
		if (cp < 0x80)
			utf8[n++] = (char)cp;
		else if (cp < 0x800) {
			utf8[n++] = (char)(0xc0 | cp >> 6);
			utf8[n++] = (char)(0x80 | (cp & 0x3f));
		} else if (cp < 0x10000) {
			utf8[n++] = (char)(0xe0 | cp >> 12);
			utf8[n++] = (char)(0x80 | (cp >> 6 & 0x3f));
			utf8[n++] = (char)(0x80 | (cp & 0x3f));
		} else {
			utf8[n++] = (char)(0xf0 | cp >> 18);
			utf8[n++] = (char)(0x80 | (cp >> 12 & 0x3f));
			utf8[n++] = (char)(0x80 | (cp >> 6 & 0x3f));
			utf8[n++] = (char)(0x80 | (cp & 0x3f));
		}
	}
	return n;
}

/* Room for a property's data and its UTF-8 form, grown as needed. */
struct Buffer {
	unsigned char *data;
	DWORD size;
	char *utf8;
};

bool
grow(Buffer *b, DWORD size)
{
	unsigned char *data = (unsigned char *)realloc(b->data, size);
	if (data == NULL)
		return false;
	b->data = data;
	/* Three bytes of UTF-8 at most for each unit of two. */
	char *utf8 = (char *)realloc(b->utf8, (size_t)size / 2 * 3 + 1);
	if (utf8 == NULL)
		return false;
	b->utf8 = utf8;
	b->size = size;
	return true;
}

/* The properties a record holds, in the order it holds them. */
const struct {
	DWORD property;
	const char *keyword, *name;
} kProperties[] = {
	{ SPDRP_CLASS, "class", "class" },
	{ SPDRP_HARDWAREID, "hardwareid", "hardware IDs" },
	{ SPDRP_COMPATIBLEIDS, "compatibleid", "compatible IDs" },
	{ SPDRP_DEVICEDESC, "description", "description" },
	{ SPDRP_FRIENDLYNAME, "friendlyname", "friendly name" },
};

/*
 * Reads one property into b: its size in bytes, 0 for a property the
 * device has not, or an error.
 */
DWORD
readProperty(HDEVINFO devs, SP_DEVINFO_DATA *dev, DWORD property, Buffer *b,
    DWORD *size, bool *ok)
{
	for (int tries = 0; tries < 8; tries++) {
		DWORD type = 0, needed = 0;
		/* Zeroed: a size not given back is read up to the NULs. */
		memset(b->data, 0, b->size);
		if (SetupDiGetDeviceRegistryPropertyW(devs, dev, property, &type,
		    b->data, b->size, &needed)) {
			*size = needed != 0 && needed < b->size ? needed : b->size;
			return ERROR_SUCCESS;
		}
		DWORD error = GetLastError();
		if (error == ERROR_INVALID_DATA) {
			*size = 0;
			return ERROR_SUCCESS;
		}
		if (error != ERROR_INSUFFICIENT_BUFFER || needed <= b->size)
			return error;
		if (!grow(b, needed)) {
			*ok = false;
			return ERROR_NOT_ENOUGH_MEMORY;
		}
	}
	return ERROR_INSUFFICIENT_BUFFER;
}

/* The class GUID as {8-4-4-4-12}, small letters; none for GUID_NULL. */
bool
appendClassGuid(Text *t, const GUID *g)
{
	static const GUID none = { 0, 0, 0, { 0, 0, 0, 0, 0, 0, 0, 0 } };
	if (memcmp(g, &none, sizeof(none)) == 0)
		return true;
	char line[64];
	int n = snprintf(line, sizeof(line), "  classguid {%08lx-%04x-%04x-"
	    "%02x%02x-%02x%02x%02x%02x%02x%02x}\n", (unsigned long)g->Data1,
	    g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2],
	    g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
	return append(t, line, (size_t)n);
}

/*
 * A property's lines: one for a text, one for each string of a list;
 * empty strings are none. A failed read is a comment that says so. The
 * class GUID, from the element, follows the class.
 */
bool
appendProperties(Text *t, HDEVINFO devs, SP_DEVINFO_DATA *dev, DWORD index,
    Buffer *b)
{
	for (size_t p = 0; p < sizeof(kProperties) / sizeof(kProperties[0]); p++) {
		if (p == 1 && !appendClassGuid(t, &dev->ClassGuid))
			return false;
		DWORD size = 0;
		bool ok = true;
		DWORD error = readProperty(devs, dev, kProperties[p].property, b,
		    &size, &ok);
		if (!ok)
			return false;
		if (error != ERROR_SUCCESS) {
			char line[160];
			int n = snprintf(line, sizeof(line), "# device %lu: its %s "
			    "could not be read (error %lu)\n", (unsigned long)index,
			    kProperties[p].name, (unsigned long)error);
			if (!append(t, line, (size_t)n))
				return false;
			continue;
		}
		/* A list's strings, or a text, each up to its NUL or the end. */
		size_t units = size / 2;
		for (size_t at = 0; at < units;) {
			size_t end = at;
			while (end < units && (b->data[2 * end] | b->data[2 * end + 1]) != 0)
				end++;
			if (end == at)
				break;
			size_t n = toUtf8(b->data + 2 * at, end - at, b->utf8);
			if (!appendProperty(t, kProperties[p].keyword, b->utf8, n))
				return false;
			at = end + 1;
		}
	}
	return true;
}

/* What the node's status says beyond enabled or disabled. */
bool
appendStatus(Text *t, ULONG status, ULONG problem)
{
	bool ok = true;
	if ((status & DN_HAS_PROBLEM) != 0 && problem != 0 &&
	    problem != CM_PROB_DISABLED)
		ok = appendf(t, "  problem %lu\n", problem, 0);
	if ((status & DN_NEED_RESTART) != 0 || problem == CM_PROB_NEED_RESTART)
		ok = ok && append(t, "  restartpending\n", 17);
	if ((status & DN_DISABLEABLE) == 0)
		ok = ok && append(t, "  cannotdisable\n", 16);
	return ok;
}

bool
asksForUsage(int argc, char *argv[])
{
	if (argc > 2)
		return true;
	if (argc < 2)
		return false;
	const char *const asks[] = { "-?", "/?", "-h", "--help" };
	for (const char *a : asks)
		if (strcmp(argv[1], a) == 0)
			return true;
	return false;
}

}

int
main(int argc, char *argv[])
{
	if (asksForUsage(argc, argv)) {
		fprintf(stderr, "vexlin-record " VEXLIN_VERSION
		    " - writes this machine's present devices as a vexlin device file\n");
		fprintf(stderr, "Usage: vexlin-record [<device instance ID>] > record.txt\n");
		return 0;
	}
	const char *wanted = argc == 2 ? argv[1] : NULL;
	HDEVINFO devs = SetupDiGetClassDevsA(NULL, NULL, NULL,
	    DIGCF_PRESENT | DIGCF_ALLCLASSES);
	if (devs == INVALID_HANDLE_VALUE) {
		fprintf(stderr, "vexlin-record: the present devices could not be "
		    "listed (error %lu)\n", (unsigned long)GetLastError());
		return 1;
	}

	Text record = {NULL, 0, 0};
	Buffer property = {NULL, 0, NULL};
	unsigned long recorded = 0, unread = 0;
	bool ok = grow(&property, 512);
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
		if (wanted != NULL && strcmp(id, wanted) != 0)
			continue;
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
		ok = appendDevice(&record, id, disabled) &&
		    appendProperties(&record, devs, &dev, index, &property) &&
		    appendStatus(&record, status, problem);
		recorded++;
	}
	/* Read at once: nothing may come between the failed call and it. */
	DWORD end = GetLastError();
	SetupDiDestroyDeviceInfoList(devs);
	free(property.data);
	free(property.utf8);
	if (!ok) {
		free(record.data);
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

// Stands in for schtasks.exe in the start-up task's test: appends the
// command line it was started with, exactly as it arrived, and the
// arguments Windows' own rules make of it (those schtasks reads its
// arguments by), one a line in UTF-8, to schtasks-calls.txt in the
// current folder. Its exit status is that of STANDIN_EXIT, else 0.
//
// Given /xml FILE, it reads the file as schtasks does: UTF-16LE after an
// FF FE mark, otherwise text of the ANSI code page (so a UTF-16 file
// without the mark, or one in UTF-8 with its mark, comes out as the
// garbage Task Scheduler would be given). The text is written in UTF-8 to
// schtasks-task.xml in the current folder, and the file's bytes as they
// are to schtasks-task.raw; a file it cannot read fails the call, with
// exit status 1, as schtasks' does.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static void
writeLine(FILE *out, const char *tag, const wchar_t *text)
{
	char line[32768];
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof(line),
	    NULL, NULL);
	fprintf(out, "%s%s\n", tag, n > 0 ? line : "(not convertible)");
}

// The file's text, decoded, in a buffer of the caller's to free; NULL when
// the file cannot be read.
static wchar_t *
readTaskFile(const wchar_t *path, int *length)
{
	HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL,
	    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
	if (file == INVALID_HANDLE_VALUE)
		return NULL;
	DWORD size = GetFileSize(file, NULL), got = 0;
	unsigned char *data = (unsigned char *)malloc(size + 2);
	BOOL read = data != NULL && ReadFile(file, data, size, &got, NULL) &&
	    got == size;
	CloseHandle(file);
	if (!read || size == 0) {
		free(data);
		return NULL;
	}
	wchar_t *text;
	if (size >= 2 && data[0] == 0xff && data[1] == 0xfe) {
		*length = (int)((size - 2) / sizeof(wchar_t));
		text = (wchar_t *)malloc((*length + 1) * sizeof(wchar_t));
		if (text != NULL)
			memcpy(text, data + 2, *length * sizeof(wchar_t));
	} else {
		*length = MultiByteToWideChar(CP_ACP, 0, (const char *)data,
		    (int)size, NULL, 0);
		text = (wchar_t *)malloc((*length + 1) * sizeof(wchar_t));
		if (text != NULL)
			MultiByteToWideChar(CP_ACP, 0, (const char *)data,
			    (int)size, text, *length);
	}
	FILE *raw = fopen("schtasks-task.raw", "wb");
	if (raw != NULL) {
		fwrite(data, 1, size, raw);
		fclose(raw);
	}
	free(data);
	return text;
}

// Writes the task's text in UTF-8, NULs and all; false when it cannot.
static BOOL
recordTask(const wchar_t *path)
{
	int length = 0;
	wchar_t *text = readTaskFile(path, &length);
	if (text == NULL)
		return FALSE;
	int n = WideCharToMultiByte(CP_UTF8, 0, text, length, NULL, 0, NULL,
	    NULL);
	char *utf8 = (char *)malloc(n > 0 ? n : 1);
	BOOL written = FALSE;
	FILE *out = fopen("schtasks-task.xml", "wb");
	if (utf8 != NULL && out != NULL) {
		WideCharToMultiByte(CP_UTF8, 0, text, length, utf8, n, NULL,
		    NULL);
		written = fwrite(utf8, 1, n, out) == (size_t)n;
	}
	if (out != NULL)
		fclose(out);
	free(utf8);
	free(text);
	return written;
}

int
main()
{
	const wchar_t *line = GetCommandLineW();
	int argc = 0;
	wchar_t **argv = CommandLineToArgvW(line, &argc);
	FILE *out = fopen("schtasks-calls.txt", "ab");
	if (out == NULL || argv == NULL)
		return 99;
	writeLine(out, "line ", line);
	for (int i = 1; i < argc; i++)
		writeLine(out, "arg ", argv[i]);
	fprintf(out, "end\n");
	int status = 0;
	for (int i = 1; i + 1 < argc; i++) {
		if (_wcsicmp(argv[i], L"/xml") == 0 && !recordTask(argv[i + 1])) {
			fprintf(out, "unreadable task file\n");
			status = 1;
		}
	}
	fclose(out);
	const char *wanted = getenv("STANDIN_EXIT");
	if (status == 0 && wanted != NULL)
		status = atoi(wanted);
	return status;
}

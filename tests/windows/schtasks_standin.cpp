// Stands in for schtasks.exe in the start-up task's test: appends the
// command line it was started with, exactly as it arrived, and the
// arguments Windows' own rules make of it (those schtasks reads its
// arguments by), one a line in UTF-8, to schtasks-calls.txt in the
// current folder. Its exit status is that of STANDIN_EXIT, else 0.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>

static void
writeLine(FILE *out, const char *tag, const wchar_t *text)
{
	char line[32768];
	int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, line, sizeof(line),
	    NULL, NULL);
	fprintf(out, "%s%s\n", tag, n > 0 ? line : "(not convertible)");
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
	fclose(out);
	const char *status = getenv("STANDIN_EXIT");
	return status != NULL ? atoi(status) : 0;
}

#!/usr/bin/python3
"""run-entry.py ENTRY FILE...: runs a file manager's entry on FILE... as that file manager would.

A desktop entry (Dolphin's service menu, Thunar's Send To) has its Exec line expanded by the
Desktop Entry rules: the key file's escapes undone, the line split into arguments with its
double quotes, and %F replaced by the files, one argument each. A Nemo action has %F replaced by
the files in the quotes its Quote key asks for and the line then split as a shell would; as Nemo
hides an action whose Dependencies it cannot find (an absolute path, else a name on PATH), such an
action is not run, exit status 3. Exits with the command's status."""

import configparser
import os
import shlex
import shutil
import sys


def key_file_string(value):
    out, i = [], 0
    escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in escapes:
            out.append(escapes[value[i + 1]])
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def split_desktop_exec(line):
    """The arguments of an Exec value: blanks separate them; inside double quotes a backslash
    escapes ", `, $ and \\."""
    words, word, quoted, started, i = [], [], False, False, 0
    while i < len(line):
        c = line[i]
        if quoted:
            if c == "\\" and i + 1 < len(line) and line[i + 1] in '"`$\\':
                word.append(line[i + 1])
                i += 1
            elif c == '"':
                quoted = False
            else:
                word.append(c)
        elif c == '"':
            quoted, started = True, True
        elif c in " \t":
            if started or word:
                words.append("".join(word))
            word, started = [], False
        else:
            word.append(c)
        i += 1
    if quoted:
        sys.exit("unterminated quote in Exec=" + line)
    if started or word:
        words.append("".join(word))
    return words


def desktop_command(entry, files):
    group = "Desktop Entry"
    actions = [a for a in entry[group].get("Actions", "").split(";") if a]
    if actions:
        group = "Desktop Action " + actions[0]
    argv = []
    for word in split_desktop_exec(key_file_string(entry[group]["Exec"])):
        if word == "%F":
            argv.extend(files)
        elif word == "%f":
            argv.extend(files[:1])
        else:
            argv.append(word.replace("%%", "%"))
    return argv


def key_file_list(value):
    """The items of a key file's string list: ";" separates them, "\\;" is one inside an item."""
    items, item, i = [], [], 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value) and value[i + 1] == ";":
            item.append(";")
            i += 2
        elif value[i] == ";":
            items.append(key_file_string("".join(item)))
            item, i = [], i + 1
        else:
            item.append(value[i])
            i += 1
    if item:
        items.append(key_file_string("".join(item)))
    return items


def nemo_command(entry, files):
    action = entry["Nemo Action"]
    for dependency in key_file_list(action.get("Dependencies", "")):
        found = os.path.exists(dependency) if dependency.startswith("/") else shutil.which(dependency)
        if not found:
            print("Nemo hides this action: it finds no", dependency, file=sys.stderr)
            sys.exit(3)
    quote = action.get("Quote", "")
    def quoted(path):
        if quote == "single":
            return "'" + path.replace("'", "'\\''") + "'"
        if quote == "double":
            return '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'
        return path.replace(" ", "\\ ") if action.get("EscapeSpaces") == "true" else path
    line = key_file_string(action["Exec"]).replace("%F", " ".join(quoted(f) for f in files))
    return shlex.split(line)


def main():
    path, files = sys.argv[1], sys.argv[2:]
    entry = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",))
    entry.optionxform = str
    with open(path, encoding="utf-8") as f:
        entry.read_file(f)
    argv = nemo_command(entry, files) if path.endswith(".nemo_action") else desktop_command(entry, files)
    print("running:", argv, file=sys.stderr)
    os.execvp(argv[0], argv)


main()

#!/bin/sh
# Share with Tessary: a GNOME Files script. GNOME Files runs it with the selected files in
# NAUTILUS_SCRIPT_SELECTED_URIS and NAUTILUS_SCRIPT_SELECTED_FILE_PATHS; tessary-share reads them
# itself, so that names with spaces and line breaks arrive whole.
exec tessary-share --nautilus-selection

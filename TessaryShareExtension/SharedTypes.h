#ifndef TESSARY_SHARED_TYPES_H
#define TESSARY_SHARED_TYPES_H

// What the extension stores as files of a package (ClassifyAttachments: PDFs, images, saved
// mail), for the desktop's entry points that decide before running tessary-share whether to
// offer it. A file is shared when its MIME type is one of these or a subclass of one (the whole
// image media type included), or when its name ends in one of the extensions: the .emlx mail
// type has no MIME type of its own in shared-mime-info. Plain C, so that a file manager's module
// in C can include it.

static const char* const tessary_shared_mime_types[] = {
    "application/pdf", "image/*", "message/rfc822", "message/x-emlx", 0,
};

static const char* const tessary_shared_extensions[] = {
    ".emlx",
    0,
};

#endif

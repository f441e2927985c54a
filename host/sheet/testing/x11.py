"""What the tests and the screenshot need from the X server beyond xdotool: asking a window to
close as a window manager would (WM_DELETE_WINDOW), and a picture of a window as a PNG. Plain
ctypes over libX11, so that nothing else has to be installed."""

import ctypes
import struct
import zlib

_X = ctypes.cdll.LoadLibrary("libX11.so.6")
_X.XOpenDisplay.restype = ctypes.c_void_p
_X.XOpenDisplay.argtypes = [ctypes.c_char_p]
_X.XCloseDisplay.argtypes = [ctypes.c_void_p]
_X.XInternAtom.restype = ctypes.c_ulong
_X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_X.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                          ctypes.c_void_p]
_X.XFlush.argtypes = [ctypes.c_void_p]
_X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_X.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
_X.XGetImage.restype = ctypes.c_void_p
_X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                         ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_X.XFree.argtypes = [ctypes.c_void_p]
_X.XDefaultRootWindow.restype = ctypes.c_ulong
_X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("client", _ClientMessage), ("pad", ctypes.c_long * 24)]


class _Image(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class _Display:
    def __enter__(self):
        self.handle = _X.XOpenDisplay(None)
        if not self.handle:
            raise RuntimeError("cannot open the display")
        return self.handle

    def __exit__(self, *_):
        _X.XCloseDisplay(self.handle)


def close_window(window):
    """Asks `window` to close, as the close button of a window manager would."""
    with _Display() as display:
        event = _Event()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = _X.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = _X.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        _X.XSendEvent(display, window, 0, 0, ctypes.byref(event))
        _X.XSync(display, 0)


def root_window():
    """The screen's root window: what is shown on it, menus and all."""
    with _Display() as display:
        return _X.XDefaultRootWindow(display)


def save_png(window, path, area=None):
    """Writes what `window` shows now, or the part (x, y, width, height) of it, as an RGB PNG at
    `path`."""
    size, rows = _picture(window, area)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size[0], size[1], 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(b"".join(b"\0" + row for row in rows), 9)))
        out.write(chunk(b"IEND", b""))


def shows_colour(window, rgb):
    """Whether some pixel of what `window` shows now is exactly `rgb`, a (red, green, blue)."""
    wanted = bytes(rgb)
    _, rows = _picture(window, None)
    return any(row[i:i + 3] == wanted for row in rows for i in range(0, len(row), 3))


def _picture(window, area):
    """(width, height) and the RGB rows of what `window` shows now, or of the part (x, y, width,
    height) of it."""
    with _Display() as display:
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = (ctypes.c_uint() for _ in range(4))
        _X.XGetGeometry(display, window, ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                        ctypes.byref(width), ctypes.byref(height), ctypes.byref(border),
                        ctypes.byref(depth))
        left, top, wide, high = area or (0, 0, width.value, height.value)
        wide, high = min(wide, width.value - left), min(high, height.value - top)
        pointer = _X.XGetImage(display, window, left, top, wide, high,
                               0xFFFFFFFF, 2)  # AllPlanes, ZPixmap
        if not pointer:
            raise RuntimeError("cannot read the window's picture")
        image = _Image.from_address(pointer)
        if image.bits_per_pixel != 32 or image.byte_order != 0:
            raise RuntimeError("only 32-bit little-endian screens are supported")
        raw = ctypes.string_at(image.data, image.bytes_per_line * image.height)
        rows = []
        for row in range(image.height):
            line = raw[row * image.bytes_per_line:row * image.bytes_per_line + image.width * 4]
            # BGRX to RGB.
            pixels = bytearray(image.width * 3)
            pixels[0::3], pixels[1::3], pixels[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(pixels))
        size = (image.width, image.height)
        _X.XFree(pointer)
    return size, rows

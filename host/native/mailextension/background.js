// "Share with Tessary" on a message in the message list, and on an attachment that is a PDF or an
// image. A MailExtension cannot save a file where another program can read it, so the bytes travel
// in the request, base64, and the host writes them into a private temporary file of its own: the
// raw message as "<subject>.eml" with a "mid:" link to it, an attachment under its own name.

const HOST = "com.marlowen.tessary.share";
const api = globalThis.messenger ?? globalThis.browser;

// A file name made of a message's subject: no "/" or control characters, at most 120
// characters, "message" when nothing is left; then ".eml".
export function fileNameFor(subject) {
  let name = [...String(subject || "")]
    .map((c) => (c === "/" || c < " " || c === "\u007f" ? "-" : c))
    .join("")
    .trim();
  name = [...name].slice(0, 120).join("").trim();
  if (name === "" || name === "." || name === "..") {
    name = "message";
  }
  return name + ".eml";
}

// Whether an attachment is one that Tessary takes: a PDF or an image, by its type or its name.
export function isShareableAttachment(attachment) {
  const type = String(attachment.contentType || "").toLowerCase();
  const name = String(attachment.name || "").toLowerCase();
  return (
    type === "application/pdf" ||
    type.startsWith("image/") ||
    /\.(pdf|png|jpe?g|gif|tiff?|heic|webp)$/.test(name)
  );
}

function base64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

async function send(item) {
  try {
    return await api.runtime.sendNativeMessage(HOST, { type: "share", ...item });
  } catch (error) {
    return { type: "error", message: String(error && error.message ? error.message : error) };
  }
}

// The message `header` as a saved .eml. `extra` may hold a note.
export async function shareMessage(header, extra = {}) {
  const file = await api.messages.getRaw(header.id, { data_format: "File" });
  const item = {
    data: base64(new Uint8Array(await file.arrayBuffer())),
    name: fileNameFor(header.subject),
    ...extra,
  };
  if (header.subject) {
    item.title = header.subject;
  }
  if (header.headerMessageId) {
    item.url = "mid:" + encodeURIComponent(header.headerMessageId);
  }
  return send(item);
}

// The attachment `attachment` of the message `header`, under its own name.
export async function shareAttachment(header, attachment, extra = {}) {
  if (!isShareableAttachment(attachment)) {
    return { type: "error", message: attachment.name + " is neither a PDF nor an image" };
  }
  const file = await api.messages.getAttachmentFile(header.id, attachment.partName);
  const item = {
    data: base64(new Uint8Array(await file.arrayBuffer())),
    name: attachment.name.replaceAll("/", "-"),
    ...extra,
  };
  if (header.subject) {
    item.title = header.subject;
  }
  return send(item);
}

api.runtime.onInstalled.addListener(() => {
  api.menus.create({ id: "share-message", title: "Share with Tessary", contexts: ["message_list"] });
  api.menus.create({
    id: "share-attachment",
    title: "Share with Tessary",
    contexts: ["message_attachments"],
  });
});

api.menus.onClicked.addListener(async (info, tab) => {
  if (info.menuItemId === "share-message") {
    for (const header of info.selectedMessages ? info.selectedMessages.messages : []) {
      await shareMessage(header);
    }
  } else if (info.menuItemId === "share-attachment") {
    const header = await api.messageDisplay.getDisplayedMessage(tab.id);
    for (const attachment of info.attachments || []) {
      await shareAttachment(header, attachment);
    }
  }
});

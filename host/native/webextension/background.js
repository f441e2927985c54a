// "Share with Tessary" in the toolbar and in the context menu of a page and a link. A PDF (the
// page itself, or the target of a link) is saved through the downloads API and its path is sent
// with its URL and the page's title; any other page or link is sent as the link alone. The
// native-messaging host hands the item to tessary-share and answers its outcome.

const HOST = "com.marlowen.tessary.share";
const api = globalThis.browser ?? globalThis.chrome;

// Whether `url` names a PDF by its path (".pdf", any case).
export function isPdfUrl(url) {
  try {
    return /\.pdf$/i.test(new URL(url).pathname);
  } catch {
    return false;
  }
}

// Saves `url` through the downloads API and answers the saved file's absolute path once the
// download is complete.
export async function download(url) {
  const id = await api.downloads.download({ url, conflictAction: "uniquify", saveAs: false });
  return new Promise((resolve, reject) => {
    let settled = false;
    const finish = (action) => {
      if (settled) {
        return;
      }
      settled = true;
      api.downloads.onChanged.removeListener(listener);
      action();
    };
    const check = async () => {
      const [item] = await api.downloads.search({ id });
      if (!item) {
        finish(() => reject(new Error("the download of " + url + " went away")));
      } else if (item.state === "complete") {
        finish(() => resolve(item.filename));
      } else if (item.state === "interrupted") {
        finish(() => reject(new Error("the download of " + url + " failed: " + item.error)));
      }
    };
    const listener = (delta) => {
      if (delta.id === id && delta.state) {
        check();
      }
    };
    api.downloads.onChanged.addListener(listener);
    check();
  });
}

// Tells the user how a share went: a mark on the button and its tooltip, as the desktop shows
// tessary-share's own notification.
async function show(reply) {
  const good = reply.type === "outcome" && reply.status === 0;
  const cancelled = reply.type === "outcome" && reply.status === 3;
  await api.action.setBadgeText({ text: good || cancelled ? "" : "!" });
  await api.action.setTitle({
    title: good ? "Share with Tessary" : "Share with Tessary: " + (reply.message || "not shared"),
  });
}

// Sends one item to the host; answers the host's reply.
export async function send(item) {
  let reply;
  try {
    reply = await api.runtime.sendNativeMessage(HOST, { type: "share", ...item });
  } catch (error) {
    reply = { type: "error", message: String(error && error.message ? error.message : error) };
  }
  await show(reply);
  return reply;
}

// A PDF at `pdfUrl`, shown or linked on a page titled `title`. `extra` may hold a note.
export async function sharePdf(pdfUrl, title, extra = {}) {
  let file;
  try {
    file = await download(pdfUrl);
  } catch (error) {
    const reply = { type: "error", message: error.message };
    await show(reply);
    return reply;
  }
  const item = { file, url: pdfUrl, ...extra };
  if (title) {
    item.title = title;
  }
  return send(item);
}

// A page or link that is no PDF: the link alone.
export async function shareLink(url, title, extra = {}) {
  const item = { url, ...extra };
  if (title) {
    item.title = title;
  }
  return send(item);
}

export async function shareTarget(url, title, extra = {}) {
  return isPdfUrl(url) ? sharePdf(url, title, extra) : shareLink(url, title, extra);
}

api.runtime.onInstalled.addListener(() => {
  api.contextMenus.create({ id: "share-page", title: "Share with Tessary", contexts: ["page"] });
  api.contextMenus.create({ id: "share-link", title: "Share with Tessary", contexts: ["link"] });
});

api.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === "share-link") {
    shareTarget(info.linkUrl, info.linkText || (tab && tab.title));
  } else if (info.menuItemId === "share-page" && tab) {
    shareTarget(info.pageUrl || tab.url, tab.title);
  }
});

api.action.onClicked.addListener((tab) => {
  shareTarget(tab.url, tab.title);
});

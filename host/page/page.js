// The front page's script: files chosen, dropped or pasted go up two or three at a time, each with its progress; a
// finished upload shows its thumbnail, its link in four forms and its delete button; the uploads made in this browser
// are remembered here (localStorage) and nowhere else. It posts to the same endpoint as every other client and reads
// the same JSON. Without it the form still uploads one file.
"use strict";

(() => {
    const english = document.documentElement.lang.startsWith("en");
    const text = english ? {
        waiting: "Waiting",
        sending: "Uploading",
        failed: "Failed",
        retry: "Retry",
        link: "Link",
        copy: "Copy",
        copied: "Copied",
        copyFailed: "Select and copy it by hand",
        remove: "Delete",
        removing: "Deleting…",
        removed: "Deleted",
        askRemove: "Delete this image from the host? Its link stops working for everyone.",
        askForget: "Forget the list of uploads made in this browser? The images stay on the host, and their delete " +
            "links are lost.",
        network: "The connection to the host failed.",
        noReply: "The host's answer could not be read.",
        status: {
            400: "The request was refused",
            401: "Login needed",
            403: "Not allowed",
            404: "Not found",
            413: "Too large",
            415: "Not an image this host takes",
            422: "The image cannot be used",
            429: "Too many uploads; wait a moment",
            451: "This image was taken down",
            503: "The host is busy; try again soon",
        },
        refused: "Refused",
        pasted: "pasted",
    } : {
        waiting: "等待中",
        sending: "上传中",
        failed: "失败",
        retry: "重试",
        link: "链接",
        copy: "复制",
        copied: "已复制",
        copyFailed: "请手动选中后复制",
        remove: "删除",
        removing: "正在删除…",
        removed: "已删除",
        askRemove: "从图床删除这张图片？删除后所有人都打不开它的链接。",
        askForget: "忘记这个浏览器里的上传记录？图片仍留在图床上，但它们的删除链接会丢失。",
        network: "连接图床失败。",
        noReply: "读不懂图床的回答。",
        status: {},
        refused: "被拒绝",
        pasted: "粘贴",
    };

    const body = document.body;
    const form = document.getElementById("upload");
    const picker = document.getElementById("file");
    const queue = document.getElementById("queue");
    const mine = document.getElementById("mine");
    const list = document.getElementById("list");
    const endpoint = form.action.replace(/\?.*$/, "");
    const kParallel = 3;
    const kRemembered = 500;
    const kStoreKey = "brenvast.uploads";

    // The four forms the window offers, escaped as it escapes them.
    const percent = (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0");
    const encoded = (link, also) =>
        Array.from(link, (c) => (c <= " " || c === "\x7f" || also.includes(c) ? percent(c) : c)).join("");
    const bbcodeInner = (link) => {
        // The brackets of an IPv6 host belong to the link; every other bracket is encoded.
        const match = /^([a-z][a-z0-9+.-]*:\/\/(?:[^/?#@]*@)?)(\[[0-9a-f:.]+\](?::\d*)?)(?=[/?#]|$)/i.exec(link);
        if (!match)
            return encoded(link, "[]");
        return encoded(match[1], "[]") + match[2] + encoded(link.slice(match[0].length), "[]");
    };
    const forms = (link) => [
        [text.link, link],
        ["Markdown", "![](" + encoded(link, "()<>\\") + ")"],
        ["HTML", "<img src=\"" + link.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
            .replace(/"/g, "&quot;") + "\" alt=\"\">"],
        ["BBCode", "[img]" + bbcodeInner(link) + "[/img]"],
    ];

    const element = (tag, properties = {}, ...children) => {
        const made = Object.assign(document.createElement(tag), properties);
        made.append(...children);
        return made;
    };

    // What this browser remembers: newest first, links and delete links only.
    const remembered = () => {
        try {
            const kept = JSON.parse(localStorage.getItem(kStoreKey) || "[]");
            return Array.isArray(kept) ? kept.filter((entry) => entry && typeof entry.link === "string") : [];
        } catch {
            return [];
        }
    };
    const remember = (entries) => {
        try {
            localStorage.setItem(kStoreKey, JSON.stringify(entries.slice(0, kRemembered)));
        } catch {
            // Storage off or full: the list lasts as long as the page.
        }
    };

    const webLink = (link) => typeof link === "string" && /^https?:\/\//.test(link);
    const keyOf = (entry) => (webLink(entry.delete) ? entry.delete : entry.link);

    async function copy(value, input, button) {
        let done = false;
        try {
            if (navigator.clipboard && window.isSecureContext) {
                await navigator.clipboard.writeText(value);
                done = true;
            }
        } catch {
            done = false;
        }
        if (!done) {
            // Plain http on a public name has no clipboard API; the selection is copied as browsers always have.
            input.select();
            try {
                done = document.execCommand("copy");
            } catch {
                done = false;
            }
        }
        button.textContent = done ? text.copied : text.copyFailed;
        body.dataset.copied = done ? value : "";
    }

    async function removeUpload(entry, item, button, said) {
        if (!window.confirm(text.askRemove))
            return;
        button.disabled = true;
        said.textContent = text.removing;
        const target = new URL(entry.delete);
        const secret = target.hash.slice(1);
        target.hash = "";
        let reason = text.network;
        try {
            const reply = await fetch(target.href, {
                method: "POST",
                headers: {"Content-Type": "application/x-www-form-urlencoded"},
                body: new URLSearchParams({secret}),
                credentials: "same-origin",
                cache: "no-store",
            });
            const answer = await reply.json().catch(() => ({}));
            // Gone already (404) is what was asked for too.
            if (reply.ok || reply.status === 404) {
                remember(remembered().filter((kept) => keyOf(kept) !== keyOf(entry)));
                said.textContent = text.removed;
                item.classList.add("removed");
                item.querySelectorAll("img").forEach((image) => image.remove());
                showMine();
                return;
            }
            reason = reasonOf(reply.status, answer.msg);
        } catch {
            // the connection failed: said below
        }
        said.textContent = reason;
        button.disabled = false;
    }

    // One upload's card: its thumbnail (or the image, scaled down), its link in four forms, its delete button.
    function card(entry, fresh) {
        const item = element("li", {className: fresh ? "card fresh" : "card"});
        item.dataset.link = entry.link;
        item.dataset.key = keyOf(entry);
        if (webLink(entry.thumb))
            item.dataset.thumb = entry.thumb;
        const shown = element("img", {src: webLink(entry.thumb) ? entry.thumb : entry.link, alt: entry.name || "",
                                      loading: "lazy", decoding: "async"});
        item.append(element("a", {href: entry.link, target: "_blank", rel: "noopener"}, shown));
        for (const [label, value] of forms(entry.link)) {
            const input = element("input", {readOnly: true, value});
            input.setAttribute("aria-label", label);
            const button = element("button", {type: "button", textContent: text.copy});
            button.dataset.form = label;
            button.addEventListener("click", () => copy(value, input, button));
            item.append(element("div", {className: "form"}, element("span", {textContent: label}), input, button));
        }
        const said = element("span", {className: "said"});
        const actions = element("div", {className: "actions"}, said);
        if (webLink(entry.delete)) {
            const button = element("button", {type: "button", className: "delete", textContent: text.remove});
            button.addEventListener("click", () => removeUpload(entry, item, button, said));
            actions.append(button);
        }
        item.append(actions);
        return item;
    }

    function showMine() {
        mine.hidden = list.children.length === 0 && remembered().length === 0;
    }

    function listRemembered() {
        list.replaceChildren(...remembered().map((entry) => card(entry, false)));
        showMine();
    }

    function reasonOf(status, message) {
        const words = typeof message === "string" && message ? message : "";
        if (!english)
            return words ? words : text.refused + " (" + status + ")";
        const general = text.status[status] || text.refused;
        return general + " (" + status + ")" + (words ? ": " + words : "");
    }

    // Uploads: a queue, kParallel at a time.
    const waiting = [];
    let running = 0;

    function pump() {
        while (running < kParallel && waiting.length > 0)
            send(waiting.shift());
    }

    function finished(job, reply) {
        job.row.remove();
        const entry = {link: reply.imgurl, name: job.file.name, at: Date.now()};
        if (webLink(reply.thumb))
            entry.thumb = reply.thumb;
        if (webLink(reply.delete))
            entry.delete = reply.delete;
        // The same image uploaded again is a claim of its own when it has a delete link, and the same entry otherwise.
        remember([entry, ...remembered().filter((kept) => keyOf(kept) !== keyOf(entry))]);
        list.querySelectorAll("li.card").forEach((shown) => {
            if (shown.dataset.key === keyOf(entry))
                shown.remove();
        });
        list.prepend(card(entry, true));
        showMine();
        // For the account's list (account.js), which shows uploads of a login.
        document.dispatchEvent(new CustomEvent("brenvast:uploaded", {detail: entry}));
    }

    function failed(job, reason) {
        job.row.classList.add("failed");
        job.state.textContent = text.failed + ": " + reason;
        job.progress.hidden = true;
        const retry = element("button", {type: "button", className: "retry", textContent: text.retry});
        retry.addEventListener("click", () => {
            retry.remove();
            job.row.classList.remove("failed");
            job.progress.hidden = false;
            job.progress.value = 0;
            job.state.textContent = text.waiting;
            waiting.push(job);
            pump();
        });
        job.row.append(retry);
    }

    function send(job) {
        running += 1;
        job.state.textContent = text.sending;
        const request = new XMLHttpRequest();
        request.open("POST", endpoint);
        request.upload.addEventListener("progress", (event) => {
            if (!event.lengthComputable)
                return;
            job.progress.value = event.loaded / event.total;
            job.state.textContent = text.sending + " " + Math.floor(100 * event.loaded / event.total) + "%";
        });
        const end = () => {
            running -= 1;
            pump();
        };
        request.addEventListener("load", () => {
            let reply = null;
            try {
                reply = JSON.parse(request.responseText);
            } catch {
                reply = null;
            }
            if (request.status === 200 && reply && webLink(reply.imgurl))
                finished(job, reply);
            else if (reply && typeof reply === "object")
                failed(job, reasonOf(request.status, reply.msg));
            else
                failed(job, request.status ? reasonOf(request.status, "") : text.noReply);
            end();
        });
        request.addEventListener("error", () => {
            failed(job, text.network);
            end();
        });
        const data = new FormData();
        data.append("Filedata", job.file, job.file.name);
        request.send(data);
    }

    function add(files) {
        for (const file of files) {
            const state = element("span", {className: "state", textContent: text.waiting});
            const progress = element("progress", {max: 1, value: 0});
            const row = element("li", {}, element("span", {className: "name", textContent: file.name}), state,
                                progress);
            queue.append(row);
            waiting.push({file, row, state, progress});
        }
        pump();
    }

    // A screenshot pasted has a generic name; one of its own time tells it apart in the list.
    function named(file) {
        if (file.name && file.name !== "image.png")
            return file;
        const stamp = new Date().toISOString().replace(/[-:]/g, "").replace(/\..*$/, "");
        const extension = (file.type.split("/")[1] || "png").replace(/[^a-z0-9]/g, "");
        return new File([file], text.pasted + "-" + stamp + "." + extension, {type: file.type});
    }

    // Reached by another name than the public URL, the page is another origin, whose uploads the host refuses: it
    // says where to go instead, and stays a plain form.
    if (new URL(endpoint).origin !== window.location.origin) {
        document.getElementById("elsewhere").hidden = false;
        return;
    }

    body.classList.add("rich");
    const hint = form.querySelector(".hint");
    hint.textContent = hint.dataset.rich;
    picker.multiple = true;
    picker.required = false;
    picker.addEventListener("change", () => {
        add(Array.from(picker.files));
        picker.value = "";
    });
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        add(Array.from(picker.files));
        picker.value = "";
    });
    // The whole page takes a drop; the form shows where it lands.
    let dragDepth = 0;
    document.addEventListener("dragenter", (event) => {
        if (!event.dataTransfer || !Array.from(event.dataTransfer.types).includes("Files"))
            return;
        dragDepth += 1;
        form.classList.add("over");
    });
    document.addEventListener("dragleave", () => {
        dragDepth = Math.max(0, dragDepth - 1);
        if (dragDepth === 0)
            form.classList.remove("over");
    });
    document.addEventListener("dragover", (event) => event.preventDefault());
    document.addEventListener("drop", (event) => {
        event.preventDefault();
        dragDepth = 0;
        form.classList.remove("over");
        if (event.dataTransfer && event.dataTransfer.files.length > 0)
            add(Array.from(event.dataTransfer.files));
    });
    document.addEventListener("paste", (event) => {
        const data = event.clipboardData;
        if (!data)
            return;
        const files = Array.from(data.files);
        if (files.length === 0)
            return; // text goes where it was pasted
        event.preventDefault();
        add(files.map(named));
    });
    document.getElementById("forget").addEventListener("click", () => {
        if (!window.confirm(text.askForget))
            return;
        try {
            localStorage.removeItem(kStoreKey);
        } catch {
            // nothing kept
        }
        list.replaceChildren();
        showMine();
    });
    // Another tab of this page uploaded or forgot.
    window.addEventListener("storage", (event) => {
        if (event.key === kStoreKey || event.key === null)
            listRemembered();
    });
    listRemembered();
})();

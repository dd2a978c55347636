// The account part of the front page, on a host with logins: a login form whose password goes only into the login
// request (the session is an HttpOnly cookie that this script never sees), then the account's uploads from any
// browser, newest first and paged, with delete buttons, and the user's tokens, ShareX file and PicGo settings.
// Without logins (404 from /api/account) it does nothing, and the page keeps the browser's own list.
"use strict";

(() => {
    // The host's address, which may have a path before its routes: where this script came from.
    const base = document.currentScript ? document.currentScript.src.replace(/\/page\/account\.js(\?.*)?$/, "") : "";
    if (!document.getElementById("upload"))
        return; // only the front page has an account part
    const english = document.documentElement.lang.startsWith("en");
    const text = english ? {
        login: "Log in", logout: "Log out", user: "User", password: "Password", mine: "My uploads",
        remove: "Delete", removed: "Deleted", confirm: "Delete this image?", previous: "Newer", next: "Older",
        none: "No uploads yet.", tokens: "Tokens", name: "Name", make: "Make a token", revoke: "Revoke",
        shownOnce: "Copy it now; it is shown only once:", sharex: "ShareX file", picgo: "PicGo settings",
        failed: "Failed: ", never: "never",
    } : {
        login: "登录", logout: "退出登录", user: "用户名", password: "密码", mine: "我的上传",
        remove: "删除", removed: "已删除", confirm: "确定删除这张图片？", previous: "较新", next: "较早",
        none: "还没有上传。", tokens: "令牌", name: "名称", make: "新建令牌", revoke: "撤销",
        shownOnce: "请现在复制，令牌只显示这一次：", sharex: "ShareX 配置文件", picgo: "PicGo 设置",
        failed: "失败：", never: "从未",
    };
    const element = (tag, properties = {}, ...children) => {
        const made = Object.assign(document.createElement(tag), properties);
        made.append(...children);
        return made;
    };
    const reply = async (response) => {
        try {
            return await response.json();
        } catch {
            return {msg: String(response.status)};
        }
    };
    const post = (path, headers = {}) => fetch(path, {method: "POST", headers, credentials: "same-origin"});
    const day = (seconds) => (seconds ? new Date(seconds * 1000).toLocaleString() : text.never);

    const section = element("section", {id: "account"});
    const browserList = document.getElementById("mine");
    (document.querySelector("main") || document.body).append(section);

    // The browser's own list stands in for the account's only when no one is logged in.
    const showBrowserList = (shown) => {
        if (browserList)
            browserList.style.display = shown ? "" : "none";
    };

    function loginForm(said = "") {
        showBrowserList(true);
        const user = element("input", {name: "user", autocomplete: "username", required: true});
        const password = element("input", {name: "password", type: "password", autocomplete: "current-password",
                                           required: true});
        const status = element("p", {className: "note", id: "login-status", textContent: said});
        const form = element("form", {id: "login"},
                             element("label", {}, text.user + " ", user), " ",
                             element("label", {}, text.password + " ", password), " ",
                             element("button", {type: "submit", textContent: text.login}), status);
        form.addEventListener("submit", async (event) => {
            event.preventDefault();
            // UTF-8 names and passwords, as the host's login reads them.
            const bytes = new TextEncoder().encode(user.value + ":" + password.value);
            const basic = btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));
            password.value = "";
            const response = await post(base + "/login", {Authorization: "Basic " + basic});
            if (response.ok)
                return start();
            status.textContent = text.failed + ((await reply(response)).msg || response.status);
        });
        section.replaceChildren(element("h2", {textContent: text.login}), form);
    }

    async function uploads(list, pager, page) {
        const response = await fetch(base + "/api/account/uploads?page=" + page, {credentials: "same-origin"});
        if (response.status === 401)
            return loginForm();
        const got = await reply(response);
        const items = response.ok ? got.uploads || [] : [];
        list.replaceChildren(...items.map((upload) => {
            const remove = element("button", {type: "button", className: "remove", textContent: text.remove});
            const item = element("li", {className: "account-upload"},
                                 element("img", {src: upload.thumb || upload.link, loading: "lazy", alt: ""}),
                                 element("a", {href: upload.link, textContent: upload.link}), " ", remove);
            remove.addEventListener("click", async () => {
                if (!window.confirm(text.confirm))
                    return;
                remove.disabled = true;
                const done = await post(upload.delete);
                if (done.ok) {
                    item.classList.add("removed");
                    remove.textContent = text.removed;
                } else {
                    remove.disabled = false;
                    remove.textContent = text.failed + ((await reply(done)).msg || done.status);
                }
            });
            return item;
        }));
        if (!items.length && page === 0)
            list.append(element("li", {className: "note", textContent: response.ok ? text.none : got.msg}));
        const newer = element("button", {type: "button", id: "newer", textContent: text.previous, disabled: page === 0});
        const older = element("button", {type: "button", id: "older", textContent: text.next,
                                          disabled: items.length < (got.pageSize || 20)});
        newer.addEventListener("click", () => uploads(list, pager, page - 1));
        older.addEventListener("click", () => uploads(list, pager, page + 1));
        pager.replaceChildren(newer, " ", older);
    }

    async function tokens(list) {
        const response = await fetch(base + "/api/account/tokens", {credentials: "same-origin"});
        const got = await reply(response);
        list.replaceChildren(...(got.tokens || []).map((token) => {
            const revoke = element("button", {type: "button", className: "revoke", textContent: text.revoke});
            revoke.addEventListener("click", async () => {
                revoke.disabled = true;
                await post(base + "/api/account/tokens/" + encodeURIComponent(token.id) + "/revoke");
                tokens(list);
            });
            return element("li", {className: "token"}, token.name + " · " + day(token.created) + " · "
                           + day(token.lastUse) + " ", revoke);
        }));
    }

    function account(user) {
        showBrowserList(false);
        const logout = element("button", {type: "button", id: "logout", textContent: text.logout});
        logout.addEventListener("click", async () => {
            await post(base + "/logout");
            loginForm();
        });
        const list = element("ul", {id: "account-list"});
        const pager = element("div", {className: "bar"});
        const tokenList = element("ul", {id: "token-list"});
        const name = element("input", {name: "token-name", required: true, maxLength: 100});
        const shown = element("p", {className: "note", id: "new-token"});
        const make = element("form", {id: "make-token"}, element("label", {}, text.name + " ", name), " ",
                             element("button", {type: "submit", textContent: text.make}), shown);
        make.addEventListener("submit", async (event) => {
            event.preventDefault();
            const response = await post(base + "/api/account/tokens?name=" + encodeURIComponent(name.value));
            const got = await reply(response);
            shown.replaceChildren(response.ok ? text.shownOnce + " " : text.failed + got.msg,
                                  ...(response.ok ? [element("input", {readOnly: true, value: got.token})] : []));
            name.value = "";
            tokens(tokenList);
        });
        const picgo = element("button", {type: "button", id: "picgo", textContent: text.picgo});
        const settings = element("textarea", {readOnly: true, rows: 6, id: "picgo-settings", hidden: true});
        picgo.addEventListener("click", async () => {
            const got = await reply(await post(base + "/api/account/picgo"));
            delete got.code;
            settings.value = JSON.stringify(got, null, 2);
            settings.hidden = false;
            tokens(tokenList);
        });
        section.replaceChildren(
            element("div", {className: "bar"}, element("h2", {textContent: text.mine + " · " + user}), " ", logout),
            list, pager,
            element("h2", {textContent: text.tokens}), tokenList, make,
            element("p", {}, element("a", {href: base + "/client/brenvast.sxcu", textContent: text.sharex}), " ", picgo),
            settings);
        uploads(list, pager, 0);
        tokens(tokenList);
        // An upload made here is the account's: the list follows it.
        document.addEventListener("brenvast:uploaded", () => uploads(list, pager, 0));
    }

    async function start() {
        const response = await fetch(base + "/api/account", {credentials: "same-origin"});
        if (response.status === 404)
            return section.remove(); // no logins on this host
        if (!response.ok)
            return loginForm();
        account((await reply(response)).user);
    }
    start();
})();

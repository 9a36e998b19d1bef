// Muse (simulated): the page an account sees. A single-page app over the service's own API:
// conversations and the settings page with the quota; on the login host, the login page. It
// marks what the program's page helper reads: body[data-muse-connected] once the Muse
// machine is ready, body[data-muse-view] once a view is shown, the composer and the login
// form.
(() => {
  'use strict';

  const MACHINE_POLL_MS = 1000;
  const LIST_POLL_MS = 3000;
  const THREAD_POLL_MS = 2000;

  const root = document.getElementById('app');
  let me = null;  // {account, login} of the session, or null
  let renderCount = 0;
  let shownPath = '/thread/new';
  let threadTimer = null;

  const request = (method, path, data) => {
    const init = {method, credentials: 'same-origin', cache: 'no-store', headers: {}};
    if (data !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(data);
    }
    return fetch(path, init);
  };

  const element = (tag, props, ...children) => {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === 'class') node.className = value;
      else if (key.startsWith('data-') || key === 'href' || key === 'type' || key === 'name') {
        node.setAttribute(key, value);
      } else node[key] = value;
    }
    for (const child of children) {
      if (child !== null && child !== undefined) {
        node.append(typeof child === 'string' ? document.createTextNode(child) : child);
      }
    }
    return node;
  };

  const link = (path, text, props) => element('a', Object.assign({href: path, 'data-link': '1'}, props), text);

  const fileUrl = (path) => '/api/files/content?path=' + encodeURIComponent(path);

  const navigate = (path) => {
    history.pushState(null, '', path);
    render();
  };

  // --- the Muse machine ---
  const machineBadge = element('span', {class: 'machine'}, 'Máy: …');

  // The machine's answer may also tell the page to go elsewhere (to the login page, say).
  const watchMachine = async () => {
    let vm = null;
    try {
      const response = await request('GET', '/api/machine');
      const answer = response.ok ? await response.json() : {};
      if (answer.navigate) {
        location.assign(answer.navigate);
        return;
      }
      vm = answer.vm || null;
    } catch (unreachable) {
      vm = null;
    }
    document.body.dataset.museConnected = vm === 'ready' ? '1' : '0';
    machineBadge.textContent = 'Máy: ' + (vm || 'mất kết nối');
    machineBadge.className = 'machine' + (vm === 'ready' ? ' ready' : '');
  };

  // --- pieces of the views ---
  const asAttachment = (file) => new Promise((done, fail) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result);
      done({
        kind: file.type.startsWith('video/') ? 'video' : 'image',
        filename: file.name,
        mimeType: file.type || 'application/octet-stream',
        dataBase64: text.slice(text.indexOf(',') + 1),
      });
    };
    reader.onerror = () => fail(reader.error);
    reader.readAsDataURL(file);
  });

  const composer = (threadId) => {
    const box = element('textarea', {'data-muse-composer': '1', placeholder: 'Nhắn cho Muse…'});
    const files = element('input', {type: 'file', multiple: true, 'data-muse-attach': '1'});
    const problem = element('div', {class: 'error'});
    const send = element('button', {type: 'submit'}, 'Gửi');
    const form = element('form', {class: 'composer'}, box, files, send, problem);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      send.disabled = true;
      problem.textContent = '';
      try {
        const attachments = await Promise.all([...files.files].map(asAttachment));
        const path = threadId ? '/api/threads/' + encodeURIComponent(threadId) + '/messages' : '/api/threads';
        const response = await request('POST', path, {text: box.value, attachments, nonce: String(Date.now())});
        const answer = await response.json().catch(() => ({}));
        if (!response.ok) throw new Error(answer.detail || answer.reason || 'HTTP ' + response.status);
        box.value = '';
        files.value = '';
        if (answer.id && answer.id !== threadId) navigate('/thread/' + answer.id);
        else render();
      } catch (failure) {
        problem.textContent = 'Muse không nhận tin: ' + failure.message;
      } finally {
        send.disabled = false;
      }
    });
    return form;
  };

  const eventNode = (event) => {
    if (event.type === 'user') {
      const names = (event.attachments || []).map((a) => a.filename).join(', ');
      return element('div', {class: 'bubble user'}, event.text, names ? element('div', {}, '📎 ' + names) : null);
    }
    if (event.type === 'image') return element('div', {class: 'bubble'}, element('img', {src: fileUrl(event.path), alt: event.path}));
    if (event.type === 'video') return element('div', {class: 'bubble'}, element('video', {src: fileUrl(event.path), controls: true}));
    return element('div', {class: 'bubble'}, event.text);
  };

  const threadList = element('nav', {class: 'threads'});

  const refreshList = async () => {
    if (!me) return;
    const response = await request('GET', '/api/threads');
    if (!response.ok) return;
    const threads = await response.json();
    threadList.replaceChildren(link('/thread/new', '+ Cuộc trò chuyện mới'), ...threads.map((thread) => {
      const current = location.pathname === '/thread/' + thread.id;
      return link('/thread/' + thread.id, (thread.pinned ? '📌 ' : '') + thread.title,
                  {class: (thread.seen ? '' : 'unseen') + (current ? ' current' : '')});
    }));
  };

  // --- views ---
  const showNewThread = () => [element('h2', {}, 'Cuộc trò chuyện mới'), composer(null)];

  const showThread = async (id) => {
    const response = await request('GET', '/api/threads/' + encodeURIComponent(id) + '/events?limit=500');
    if (!response.ok) return [element('p', {class: 'error'}, 'Không mở được cuộc trò chuyện này.')];
    const history = await response.json();
    const list = await (await request('GET', '/api/threads')).json().catch(() => []);
    const entry = list.find((thread) => thread.id === id);
    const running = entry && entry.status === 'running';
    clearTimeout(threadTimer);
    if (running) threadTimer = setTimeout(render, THREAD_POLL_MS);
    return [
      element('h2', {}, entry ? entry.title : 'Cuộc trò chuyện'),
      element('div', {class: 'events'}, ...history.events.map(eventNode)),
      running ? element('p', {class: 'working'}, 'Muse đang làm…') : null,
      composer(id),
    ];
  };

  const showSubscriptions = async () => {
    const response = await request('GET', '/api/quota/query');
    if (!response.ok) return null;  // refused: the caller goes back
    const {query} = await response.json();
    document.documentElement.dataset.museQuotaQuery = query;
    const numbers = await (await request('GET', '/api/quota?query=' + encodeURIComponent(query))).json();
    const rows = [
      ['Gói', numbers.tier], ['Hạn mức tuần đã dùng', numbers.pct + '%'], ['Trạng thái', numbers.status],
      ['Làm mới lúc', new Date(numbers.resetsAt * 1000).toLocaleString('vi-VN')],
      ['Token bổ sung', numbers.topupLabel],
    ];
    return [element('h2', {}, 'Cài đặt · Gói đăng ký'),
            element('dl', {class: 'quota'}, ...rows.flatMap(([name, value]) => [element('dt', {}, name), element('dd', {}, String(value))]))];
  };

  const showLogin = () => {
    const account = element('input', {name: 'account', placeholder: 'Tên tài khoản', required: true});
    const password = element('input', {name: 'password', type: 'password', placeholder: 'Mật khẩu (tuỳ ý)'});
    const problem = element('div', {class: 'error'});
    const form = element('form', {class: 'login', 'data-muse-login': '1'},
                         element('h2', {}, 'Đăng nhập Muse (giả lập)'), account, password,
                         element('button', {type: 'submit'}, 'Đăng nhập'), problem);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const next = new URLSearchParams(location.search).get('next') || '/thread/new';
      const response = await request('POST', '/api/login', {account: account.value, password: password.value, next});
      if (response.ok) location.assign((await response.json()).next);
      else problem.textContent = 'Không đăng nhập được.';
    });
    return [form];
  };

  const frame = (content) => {
    const out = element('a', {href: '#'}, 'Đăng xuất');
    out.addEventListener('click', async (event) => {
      event.preventDefault();
      await request('POST', '/api/logout');
      location.assign('/login');
    });
    const top = element('header', {class: 'top'}, element('span', {class: 'brand'}, 'Muse (giả lập)'), machineBadge,
                        element('span', {class: 'spacer'}), element('span', {}, me.account),
                        link('/subscriptions', 'Cài đặt'), out);
    const banner = me.login === 'expired'
      ? element('div', {class: 'banner'}, 'Phiên đăng nhập đã hết — ', link('/login', 'đăng nhập lại'))
      : null;
    return [top, banner, element('div', {class: 'layout'}, threadList, element('main', {class: 'view'}, ...content))];
  };

  const render = async () => {
    const mine = ++renderCount;
    let path = location.pathname;
    if (!me && path !== '/login') {
      location.assign('/login');  // the service sends it on to the login host
      return;
    }
    if (path === '/') {
      history.replaceState(null, '', '/thread/new');
      path = '/thread/new';
    }
    let content;
    if (path === '/login') content = showLogin();
    else if (path === '/subscriptions') content = await showSubscriptions();
    else if (path.startsWith('/thread/') && path !== '/thread/new') content = await showThread(decodeURIComponent(path.slice(8)));
    else content = showNewThread();
    if (mine !== renderCount) return;  // a later move won
    if (content === null) {
      history.replaceState(null, '', shownPath);
      render();
      return;
    }
    root.replaceChildren(...(path === '/login' ? content : frame(content)));
    shownPath = path;
    document.body.dataset.museView = path;
    refreshList();
  };

  document.addEventListener('click', (event) => {
    const target = event.target.closest('a[data-link]');
    if (!target) return;
    event.preventDefault();
    navigate(target.getAttribute('href'));
  });
  window.addEventListener('popstate', render);

  const boot = async () => {
    document.body.dataset.museConnected = '0';
    const response = await request('GET', '/api/me').catch(() => null);
    me = response && response.ok ? await response.json() : null;
    await render();
    if (!me) return;
    watchMachine();
    setInterval(watchMachine, MACHINE_POLL_MS);
    setInterval(refreshList, LIST_POLL_MS);
  };
  boot();
})();

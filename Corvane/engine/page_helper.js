// The page helper: installs window.__cv, the operations the program runs inside an account's
// Muse page. It is evaluated before every page call, possibly while calls of an earlier
// evaluation still wait, so it keeps no state of its own: every operation asks the service
// afresh over same-origin requests or reads the page as it is now.
(() => {
  'use strict';

  const QUOTA_KEYS = ['pct', 'resetsAt', 'status', 'tier', 'subtitle', 'label', 'topupTotal',
                      'topupBalance', 'topupLabel'];
  // How long goto waits for the page to show the new view.
  const VIEW_WAIT_MS = 15000;
  const VIEW_POLL_MS = 100;

  const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
  const orNull = (value) => (value === undefined ? null : value);
  const seg = (value) => encodeURIComponent(String(value));

  // A refusal must never look like success: the page call fails with the service's reason.
  const refusal = async (op, response) => {
    let detail = '';
    try {
      const body = await response.json();
      if (body && body.detail) detail = String(body.detail);
    } catch (ignored) {
      // no readable reason
    }
    const error = new Error('từ chối ' + op + ' (HTTP ' + response.status + ')' +
                            (detail ? ': ' + detail : ''));
    error.name = 'Muse';  // the caller reads "Muse: từ chối ..."
    return error;
  };

  const request = (method, path, body) => {
    const init = {method, credentials: 'same-origin', cache: 'no-store', headers: {}};
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    return fetch(path, init);
  };

  // The answer's JSON, or a thrown refusal.
  const call = async (op, method, path, body) => {
    const response = await request(method, path, body);
    if (!response.ok) throw await refusal(op, response);
    return response.json();
  };

  const base64Of = (blob) => new Promise((done, fail) => {
    if (blob.size === 0) {
      done('');
      return;
    }
    const reader = new FileReader();
    reader.onload = () => done(String(reader.result).slice(String(reader.result).indexOf(',') + 1));
    reader.onerror = () => fail(reader.error);
    reader.readAsDataURL(blob);
  });

  const nonce = () => Date.now().toString(36) + '-' + Math.random().toString(36).slice(2);

  const sendResult = (ok, sessionId, reason, error) =>
    ({ok, sessionId: orNull(sessionId), reason: orNull(reason), error: orNull(error)});

  const transportFailure = (error) =>
    sendResult(false, null, 'send_failed',
               {kind: 'transport', name: String(error && error.name), message: String(error && error.message)});

  const blankQuota = () => {
    const info = {needNav: true};
    for (const key of QUOTA_KEYS) info[key] = null;
    return info;
  };

  const composer = () => document.querySelector('[data-muse-composer]');

  const cv = {
    state: () => ({
      connected: !!document.body && document.body.dataset.museConnected === '1',
      hasChat: !!composer(),
      loginPage: !!document.querySelector('[data-muse-login]'),
    }),

    auth: async () => {
      let response;
      try {
        response = await request('GET', '/api/auth/session');
      } catch (unreachable) {
        return {http: 0, vm: null};
      }
      let vm = null;
      try {
        const body = await response.json();
        if (body && typeof body.vm === 'string') vm = body.vm;
      } catch (ignored) {
        // an answer without a body, such as a 503 from a gateway
      }
      return {http: response.status, vm};
    },

    // The page builds its quota query when it shows the subscriptions page; until then, and
    // after the query went stale, the caller has to take the page there first.
    quota: async () => {
      const query = document.documentElement.dataset.museQuotaQuery;
      if (!query) return blankQuota();
      const response = await request('GET', '/api/quota?query=' + encodeURIComponent(query));
      if (response.status === 409) return blankQuota();
      if (!response.ok) throw await refusal('quota', response);
      const body = await response.json();
      const info = {needNav: false};
      for (const key of QUOTA_KEYS) info[key] = orNull(body[key]);
      return info;
    },

    path: () => location.pathname,

    goto: async (path) => {
      if (typeof path !== 'string' || !path.startsWith('/')) return false;
      if (location.pathname !== path) {
        history.pushState(null, '', path);
        dispatchEvent(new PopStateEvent('popstate'));
      }
      for (let waited = 0; waited < VIEW_WAIT_MS; waited += VIEW_POLL_MS) {
        if (location.pathname !== path) return false;  // the page refused the move
        if (document.body && document.body.dataset.museView === path) return true;
        await sleep(VIEW_POLL_MS);
      }
      return false;
    },

    resetChat: () => {
      const box = composer();
      if (box) {
        box.value = '';
        box.dispatchEvent(new Event('input', {bubbles: true}));
      }
      const files = document.querySelector('[data-muse-attach]');
      if (files) files.value = '';
      return true;
    },

    send: async (text, attachments, sessionId) => {
      const path = sessionId === null || sessionId === undefined
        ? '/api/threads'
        : '/api/threads/' + seg(sessionId) + '/messages';
      let response;
      try {
        response = await request('POST', path,
                                 {text, attachments: attachments || [], nonce: nonce()});
      } catch (broken) {
        return transportFailure(broken);
      }
      let body = null;
      let unreadable = null;
      try {
        body = await response.json();
      } catch (error) {
        unreadable = error;
      }
      // Muse took the message even when its answer broke off: sending it again would run it
      // twice, so this is no broken connection.
      if (response.ok && unreadable) {
        return sendResult(true, null, 'answer_lost',
                          {kind: 'answer_lost', name: String(unreadable.name),
                           message: String(unreadable.message)});
      }
      if (response.ok) return sendResult(true, body && body.id, null, null);
      if (response.status === 503) return sendResult(false, null, 'send_failed', null);
      // The login is over, whatever else the service says.
      if (response.status === 401 || response.status === 403) {
        return sendResult(false, null, 'http_' + response.status, body && body.error);
      }
      return sendResult(false, null, (body && body.reason) || 'http_' + response.status,
                        body && body.error);
    },

    sessions: async () =>
      (await call('sessions', 'GET', '/api/threads')).map((t) => ({id: t.id, status: t.status})),

    sessionsFull: () => call('sessionsFull', 'GET', '/api/threads'),

    result: async (sessionId) => {
      const body = await call('result', 'GET', '/api/threads/' + seg(sessionId));
      return {
        media: body.media.map((m) => ({path: m.path, bytes: m.bytes, kind: m.kind, mime: m.mime})),
        texts: body.texts,
      };
    },

    history: async (sessionId, limit) => {
      const body = await call('history', 'GET',
                              '/api/threads/' + seg(sessionId) + '/events?limit=' + seg(limit));
      return {events: body.events};
    },

    approvals: async () =>
      (await call('approvals', 'GET', '/api/approvals')).map((a) => ({
        id: orNull(a.id), at: orNull(a.at), options: orNull(a.options), rev: orNull(a.rev),
        label: orNull(a.label),
      })),

    decide: async (id, decision, rev) => {
      await call('decide', 'POST', '/api/approvals/' + seg(id), {decision, rev: orNull(rev)});
      return true;
    },

    rawOpen: async (path) => {
      const body = await call('rawOpen', 'POST', '/api/files/open', {path});
      return {id: body.handle, size: body.size};
    },

    rawSlice: async (id, offset, length) => {
      const response = await request(
          'GET', '/api/files/' + seg(id) + '?offset=' + seg(offset) + '&length=' + seg(length));
      if (!response.ok) throw await refusal('rawSlice', response);
      return base64Of(await response.blob());
    },

    rawClose: async (id) => {
      await call('rawClose', 'POST', '/api/files/' + seg(id) + '/close');
      return true;
    },

    cancel: (sessionId) => call('cancel', 'POST', '/api/threads/' + seg(sessionId) + '/cancel'),

    renameSession: async (sessionId, title) => {
      await call('renameSession', 'PATCH', '/api/threads/' + seg(sessionId), {title});
      return true;
    },

    deleteSession: async (sessionId) => {
      await call('deleteSession', 'DELETE', '/api/threads/' + seg(sessionId));
      return true;
    },

    pinSession: async (sessionId, pinned) => {
      await call('pinSession', 'PATCH', '/api/threads/' + seg(sessionId), {pinned: !!pinned});
      return true;
    },

    markSeen: async (sessionId) => {
      await call('markSeen', 'PATCH', '/api/threads/' + seg(sessionId), {seen: true});
      return true;
    },

    deleteTurn: async (messageId) => {
      const response = await request('DELETE', '/api/turns/' + seg(messageId));
      if (response.status === 404) return {ok: false, deleted: []};
      if (!response.ok) throw await refusal('deleteTurn', response);
      const body = await response.json();
      return {ok: body.ok === true, deleted: orNull(body.deleted)};
    },
  };

  window.__cv = cv;
})();

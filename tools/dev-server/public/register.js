'use strict';
// Sign-up page of the dev server: trades a device's public key text for a one-time enrolment key.
document.addEventListener('DOMContentLoaded', () => {
  const form = document.getElementById('register-form');
  const button = document.getElementById('btn-register');
  const errorBox = document.getElementById('register-error');
  const result = document.getElementById('register-result');
  const keyText = document.getElementById('activation-key');
  const copyButton = document.getElementById('btn-copy-key');

  function showError(text) {
    errorBox.textContent = text;
    errorBox.classList.remove('hidden');
    result.classList.add('hidden');
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    errorBox.classList.add('hidden');
    const publicKey = document.getElementById('public-key').value.trim();
    const username = document.getElementById('username').value.trim();
    if (!publicKey) return showError('기기 공개키를 붙여 넣으세요.');
    button.disabled = true;
    try {
      const res = await fetch('/api/register', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ publicKey, username }),
      });
      let data = null;
      try { data = await res.json(); } catch { /* shown below */ }
      if (!res.ok || !data || typeof data.activationKey !== 'string') {
        return showError((data && typeof data.error === 'string' && data.error) || '활성화 키를 발급하지 못했습니다.');
      }
      keyText.textContent = data.activationKey;
      document.getElementById('result-username').textContent = data.username;
      result.classList.remove('hidden');
    } catch {
      showError('서버에 연결할 수 없습니다.');
    } finally {
      button.disabled = false;
    }
  });

  copyButton.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(keyText.textContent);
      copyButton.textContent = '복사됨';
    } catch {
      copyButton.textContent = '직접 선택해 복사하세요';
    }
    setTimeout(() => { copyButton.textContent = '복사'; }, 1500);
  });
});

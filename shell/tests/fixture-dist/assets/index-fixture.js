// Stand-in for the page script: proves that script, style sheet and image were served.
const root = document.getElementById('root');
root.innerHTML = `
  <div class="frame">
    <header><img src="/kolmir-mark.svg" alt=""><span>KOLMIR</span></header>
    <div class="card">Embedded test page served from <code>${location.origin}</code></div>
    <div class="card" id="bridge">IPC bridge: ${typeof window.__KOLMIR__ === 'object' ? 'present' : 'missing'}</div>
  </div>`;
document.body.dataset.ready = '1';

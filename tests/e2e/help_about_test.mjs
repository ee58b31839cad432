// Browser test of the help and about pages: headless Chromium, driven by playwright-core,
// against build/qmx run without arguments from an application folder of its own, once per
// language. Screenshots go to build/screenshots for review.
//
// Exit status: 0 when every check passed, 77 (skipped) when Chromium is not installed, 1
// otherwise.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const binary = process.env.QMX_BINARY || path.join(root, 'build', 'qmx');
const screenshots = process.env.QMX_SCREENSHOTS || path.join(root, 'build', 'screenshots');

if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIP: Chromium is not installed at ${chromiumPath} (scripts/setup installs it)`);
  process.exit(77);
}
const { chromium } = await import('playwright-core');

const sideBar = ['/', '/transfers', '/config', '/keys', '/logs', '/about', '/help'];
const expected = {
  'pt-BR': { help: 'Ajuda', about: 'Sobre', mailboxes: 'Caixas Postais' },
  'en-US': { help: 'Help', about: 'About', mailboxes: 'Mailboxes' },
};

let passed = 0;
let failed = 0;
function check(ok, what) {
  if (ok) {
    passed++;
    console.log(`ok - ${what}`);
  } else {
    failed++;
    console.log(`not ok - ${what}`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// Starts qmx with no arguments in a new application folder; resolves once the port accepts.
async function startManager(language) {
  const app = fs.mkdtempSync(path.join(os.tmpdir(), 'qmx-e2e-'));
  fs.copyFileSync(binary, path.join(app, 'qmx'));
  fs.chmodSync(path.join(app, 'qmx'), 0o755);
  const port = await freePort();
  fs.writeFileSync(path.join(app, 'config.json'),
                   JSON.stringify({ http_config_port: port, language }));
  const child = spawn(path.join(app, 'qmx'), [], { cwd: app, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  let running = true;
  exited.then(() => { running = false; });

  const deadline = Date.now() + 30000;
  let pause = 5;
  while (running && Date.now() < deadline && !(await canConnect(port))) {
    await new Promise((r) => setTimeout(r, pause));
    pause = Math.min(pause * 2, 200);
  }
  if (!running || !(await canConnect(port))) {
    throw new Error(`qmx did not start listening on ${port}:\n${output}`);
  }
  return { app, port, child, exited, output: () => output };
}

async function runLanguage(context, language) {
  const texts = expected[language];
  const manager = await startManager(language);
  const base = `http://localhost:${manager.port}`;
  const page = await context.newPage();
  const badResources = [];
  page.on('response', (r) => {
    if (r.request().resourceType() !== 'document' && r.status() >= 400) {
      badResources.push(`${r.status()} ${r.url()}`);
    }
  });
  page.on('requestfailed', (r) => badResources.push(`failed ${r.url()}`));

  try {
    for (const [route, title] of [['/help', texts.help], ['/about', texts.about]]) {
      const response = await page.goto(base + route);
      check(response && response.status() === 200, `${language} ${route} answers 200`);
      check((await page.title()) === title, `${language} ${route} title is "${title}"`);
      const scripts = await page.evaluate(
          () => typeof window.jQuery === 'function' && typeof window.Popper === 'function' &&
                typeof window.jQuery.fn.collapse === 'function');
      check(scripts, `${language} ${route} loads jQuery, Popper and Bootstrap`);
      const sidebarColor = await page.evaluate(
          () => getComputedStyle(document.querySelector('.sidebar .nav-link')).color);
      check(sidebarColor === 'rgb(51, 51, 51)', `${language} ${route} applies style.css`);
      const heading = await page.textContent('main h1');
      check(heading.trim() === title, `${language} ${route} heading is "${title}"`);
      const links = await page.$$eval('#sidebarMenu a.nav-link', (as) => as.map((a) => a.getAttribute('href')));
      check(JSON.stringify(links) === JSON.stringify(sideBar),
            `${language} ${route} side bar links ${JSON.stringify(links)}`);
      const firstLink = await page.textContent('#sidebarMenu a.nav-link');
      check(firstLink.trim() === texts.mailboxes, `${language} side bar speaks ${language}`);
      fs.mkdirSync(screenshots, { recursive: true });
      await page.screenshot({ path: path.join(screenshots, `${route.slice(1)}-${language}.png`),
                              fullPage: true });
    }
    if (language === 'pt-BR') {
      const help = await page.goto(base + '/help');
      const text = await page.textContent('main');
      check(text.includes('qmx autoconfig -user usuário -pwd senha'),
            'help examples use the lower-cased words');
      check(help.status() === 200, 'help answers again');
    }

    // Every side-bar link answers (pages of later builds may still answer 404).
    for (const href of sideBar) {
      const response = await page.goto(base + href);
      const status = response ? response.status() : 0;
      check(status > 0 && status < 500, `${language} side-bar link ${href} answers (${status})`);
    }
    check(badResources.length === 0, `${language} every page resource loaded ${badResources.join(', ')}`);

    const logoff = await page.goto(base + '/logoff');
    check(logoff.status() === 200 && (await page.title()) === 'Caixas Postais',
          `${language} /logoff answers the mailboxes page`);
    const code = await Promise.race([
      manager.exited,
      new Promise((resolve) => setTimeout(() => resolve('still running'), 20000)),
    ]);
    check(code === 0, `${language} qmx ended with status 0 after /logoff (${code})`);
  } finally {
    await page.close();
    if (manager.child.exitCode === null) manager.child.kill('SIGKILL');
    fs.rmSync(manager.app, { recursive: true, force: true });
  }
}

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qmx-e2e-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1280, height: 900 },
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  for (const language of ['pt-BR', 'en-US']) await runLanguage(context, language);
} catch (error) {
  failed++;
  console.log(`not ok - ${error.stack || error}`);
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);

// A small element builder: h('button', {class: 'stop', onclick: f}, 'Stop').

export function h(tag, attrs = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      element.addEventListener(key.slice(2), value);
    } else if (key === 'class') {
      element.className = value;
    } else if (key === 'dataset') {
      Object.assign(element.dataset, value);
    } else {
      element.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) {
      append(element, child);
    } else {
      element.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
  }
}

// Sets text only when it changed, so that screen readers and selection are not disturbed.
export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Says something once through the page's polite live region.
let announcer = null;
export function announce(text) {
  announcer ??= document.getElementById('announcer');
  if (!announcer) return;
  const item = document.createElement('p');
  item.textContent = text;
  announcer.append(item);
  while (announcer.childElementCount > 5) announcer.firstElementChild.remove();
}

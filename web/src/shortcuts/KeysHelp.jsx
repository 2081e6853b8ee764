// The help sheet of active shortcuts, toggled by Mod+/.
import { appStore } from '../shared/appStore.js';
import { useStore } from '../shared/store.js';
import { text, useLang } from '../shared/i18n.js';
import { ACTIONS, displayCombo, effectiveKeys, keysHelpStore } from './shortcuts.js';
import { Dialog } from '../shared/pieces.jsx';

export default function KeysHelp() {
  useLang();
  const open = useStore(keysHelpStore, (s) => s.open);
  const settings = useStore(appStore, (s) => s.settings);
  if (!open) return null;
  const close = () => keysHelpStore.setState({ open: false });
  const label = (a) =>
    a.id === 'back'
      ? text('后退 {n} 秒', { n: settings.skipBack ?? 15 })
      : a.id === 'forward'
        ? text('前进 {n} 秒', { n: settings.skipForward ?? 30 })
        : text(a.label);
  const groups = [...new Set(ACTIONS.map((a) => a.group))];
  return (
    <Dialog title={text('快捷键')} onClose={close}>
      <div className="keys-help">
        {groups.map((g) => {
          const rows = ACTIONS.filter((a) => a.group === g && effectiveKeys(a, settings.shortcuts).length > 0);
          if (!rows.length) return null;
          return (
            <section key={g}>
              <h4>{text(g)}</h4>
              {rows.map((a) => (
                <div key={a.id} className="keys-help-row">
                  <span>{label(a)}</span>
                  <span>
                    {effectiveKeys(a, settings.shortcuts).map((k) => (
                      <kbd key={k}>{displayCombo(k)}</kbd>
                    ))}
                  </span>
                </div>
              ))}
            </section>
          );
        })}
      </div>
      <div className="dialog-foot">
        <button
          type="button"
          className="btn"
          onClick={() => {
            close();
            appStore.getState().openSettings('general');
          }}
        >
          {text('修改快捷键…')}
        </button>
      </div>
    </Dialog>
  );
}

// The add-subscription dialog; for now it says what it will hold.
import { appStore } from '../appStore.js';
import { text, useLang } from '../i18n.js';
import { Dialog } from './pieces.jsx';

export default function AddDialog() {
  useLang();
  const close = () => appStore.getState().set({ addOpen: false });
  return (
    <Dialog title={text('添加节目')} onClose={close}>
      <p className="set-note dialog-body">{text('这里将能搜索节目、粘贴链接订阅，或导入 YouTube 订阅和 OPML。')}</p>
    </Dialog>
  );
}

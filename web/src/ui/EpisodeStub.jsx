// The episode's page until the player arrives: its title, show and notes.
import { ArrowLeft } from 'lucide-react';
import { appStore } from '../appStore.js';
import { api } from '../bridge.js';
import { text, useLang } from '../i18n.js';
import { formatDuration, formatRelativeDate, htmlToText } from '../format.js';
import { useLoad } from '../library/useLoad.js';
import { EpisodePlaceholder, ShowName } from './pieces.jsx';
import { ListError } from './EpisodeList.jsx';

function Back() {
  return (
    <button type="button" className="icon-btn" aria-label={text('返回')} title={text('返回')} onClick={() => appStore.getState().back()}>
      <ArrowLeft size={18} />
    </button>
  );
}

export default function EpisodeStub({ id }) {
  useLang();
  const ep = useLoad(() => api.getEpisode(id), [id]);
  return (
    <>
      <Back />
      <EpisodeBody ep={ep} />
    </>
  );
}

function EpisodeBody({ ep }) {
  if (ep.error) return <ListError message={ep.error} onRetry={ep.retry} />;
  if (ep.data === undefined) return <EpisodePlaceholder />;
  if (!ep.data) return <p className="muted">{text('这一集不在节目库里')}</p>;
  const e = ep.data;
  return (
    <article className="episode-stub">
      {e.showTitle && <div className="kicker"><ShowName title={e.showTitle} /></div>}
      <h1 className="show-title">{e.title}</h1>
      <div className="muted small">
        {formatRelativeDate(e.published)} {e.duration > 0 && `· ${formatDuration(e.duration)}`}
      </div>
      {e.notes && <p className="desc">{htmlToText(e.notes)}</p>}
    </article>
  );
}
